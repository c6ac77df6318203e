#include "transfer_db/journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fd_write.h"
#include "transfer_db/atomic_file.h"
#include "transfer_db/store_errors.h"

namespace qs::transfer {
namespace fs = std::filesystem;

namespace {

Error failedCall(const char* op, const fs::path& p, int err) {
  return systemError(err, std::string(op) + " " + p.string());
}

// The directory entry of a file just created or renamed is durable only once its directory is flushed.
Result<void> syncDirectoryOf(const SnapshotFiles& files, const fs::path& p) {
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = files.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return failedCall("open", dir, errno);
  Result<void> out;
  if (files.fsync(dfd) != 0) out = failedCall("fsync", dir, errno);
  ::close(dfd);
  return out;
}

}  // namespace

JournalFile::JournalFile(fs::path path, const SnapshotFiles& files)
    : path_(std::move(path)), tmp_(path_.string() + ".tmp"), files_(files) {}

JournalFile::~JournalFile() { close(); }

void JournalFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> JournalFile::open() {
  int fd = files_.open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
  // A journal created now exists for a crash only once its directory is flushed.
  const bool created = fd < 0 && errno == ENOENT;
  if (created) fd = files_.open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return failedCall("open", path_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const Error err = failedCall("stat", path_, errno);
    ::close(fd);
    return err;
  }
  const auto onDisk = static_cast<std::size_t>(st.st_size);
  // Bytes past the last whole record (a record torn by a crash) would make the next record unreadable.
  if (onDisk > size_ && (files_.ftruncate(fd, static_cast<off_t>(size_)) != 0 || files_.fdatasync(fd) != 0)) {
    const Error err = failedCall("truncate", path_, errno);
    ::close(fd);
    return err;
  }
  if (onDisk < size_) size_ = onDisk;  // shortened by hand since it was read: appends go after what is there
  if (const auto synced = created ? syncDirectoryOf(files_, path_) : Result<void>(); !synced) {
    ::close(fd);
    return synced.error();
  }
  fd_ = fd;
  return {};
}

Result<void> JournalFile::append(std::string_view bytes) {
  // Refused bytes that could not be cut off must be gone before anything is written after them.
  if (unusable_ && (files_.ftruncate(fd_, static_cast<off_t>(size_)) != 0 || files_.fdatasync(fd_) != 0))
    return errorWith(TransferDbErrc::JournalUnusable, unusable_->message());
  unusable_.reset();
  if (fd_ < 0) {
    if (auto opened = open(); !opened) return opened.error();
  }
  Result<void> written;
  const auto write = [&](const char* p, std::size_t n) { return files_.write(fd_, p, n); };
  if (!writeAllWith(write, bytes)) written = failedCall("write", path_, errno);
  else if (files_.fdatasync(fd_) != 0) written = failedCall("fdatasync", path_, errno);
  if (written) {
    size_ += bytes.size();
    return {};
  }
  // The changes are refused, so no trace of them may be replayed later.
  if (files_.ftruncate(fd_, static_cast<off_t>(size_)) != 0 || files_.fdatasync(fd_) != 0) unusable_ = written.error();
  return written;
}

Result<void> JournalFile::restartFrom(std::size_t from) {
  // An empty journal, or none, is already what a restart would leave.
  std::error_code ec;
  if (size_ == 0 && !unusable_ && (!fs::exists(path_, ec) || fs::file_size(path_, ec) == 0) && !ec) return {};
  std::string tail;
  if (from < size_) {
    const int rfd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return failedCall("open", path_, errno);
    tail.resize(size_ - from);
    std::size_t got = 0;
    while (got < tail.size()) {
      const ssize_t n = ::pread(rfd, tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const Error err = n < 0 ? failedCall("read", path_, errno) : failedCall("read", path_, EIO);
        ::close(rfd);
        return err;
      }
      got += static_cast<std::size_t>(n);
    }
    ::close(rfd);
  }
  const auto failed = replaceFileAtomically(files_, tmp_, path_, tail);
  if (failed && failed->stage != AtomicWriteFailure::Stage::Directory) return failed->error;
  // The new file is in place: every append goes there from now on.
  close();
  size_ = tail.size();
  unusable_.reset();
  if (failed) return failed->error;
  return {};
}

}  // namespace qs::transfer
