#include "transfer/incoming_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qs::transfer {
namespace fs = std::filesystem;

namespace {

// The page cache gives a write folios of about the write's size. Folios above 32 KiB come from the page
// allocator's large free blocks instead of its per-CPU lists, and on virtual machines that hand free memory
// back to the host each such block costs a fault on first touch: 1 GiB written in 512 KiB writes cost two to
// three times the system time of the same bytes written in 32 KiB ones. The extra system calls cost far less.
constexpr std::size_t kFileWriteBytes = 32 * 1024;

// Small enough that the writeback keeps close behind the bytes as they arrive: when many uploads end
// together, each closing fsync then waits for at most this much of its own file (measured with 16 uploads
// of 64 MiB at once: a closing fsync took 3-4 ms at a 2 MiB step, 11-12 ms at 8 MiB).
constexpr std::uint64_t kWritebackStep = 2 << 20;

}  // namespace

void syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> IncomingFile::open(const fs::path& uploads, const RandomBytes& random, const std::string& nodeId) {
  std::uint8_t id[8];
  random(id);
  name_ = std::string(kIncomingPrefix);
  if (!nodeId.empty()) name_ += nodeId + "_";
  name_ += hex(id) + ".part";
  path_ = uploads / name_;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    const int e = errno;
    path_.clear();
    return systemError(e, "open " + (uploads / name_).lexically_normal().string());
  }
  return {};
}

Result<void> IncomingFile::resume(const fs::path& path, std::uint64_t offset, bool create) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0666);
  if (fd_ < 0) {
    const int e = errno;
    return systemError(e, "open " + path.lexically_normal().string());
  }
  path_ = path;
  keep_ = true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < offset) {
    discard();
    return systemError(ENOENT, "resume " + path.lexically_normal().string() + " at its offset");
  }
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0 || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    const int e = errno;
    discard();
    return systemError(e, "truncate " + path.lexically_normal().string());
  }
  // Whole writes keep to the multiples of the write size counted from the file's start.
  written_ = offset;
  writebackFrom_ = offset;
  return {};
}

Result<void> IncomingFile::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fdatasync(fd_) != 0) {
    const int e = errno;
    return systemError(e, "sync " + path_.lexically_normal().string());
  }
  return {};
}

Result<void> IncomingFile::write(std::span<const char> data) {
  if (data.empty()) return {};
  bytes_ += static_cast<std::int64_t>(data.size());
  if (used_ > 0) {
    const std::size_t take = std::min(data.size(), toBoundary() - used_);
    std::memcpy(pending_.data() + used_, data.data(), take);
    used_ += take;
    data = data.subspan(take);
    if (used_ < toBoundary()) return {};
    if (auto flushed = flush(); !flushed) return flushed;
  }
  const std::size_t head = std::min(data.size(), toBoundary());
  const std::size_t whole =
      head == toBoundary() ? head + (data.size() - head) / kFileWriteBytes * kFileWriteBytes : 0;
  if (whole > 0) {
    if (auto written = writeOut(data.first(whole)); !written) return written;
  }
  used_ = data.size() - whole;
  if (used_ > 0) {
    if (pending_.empty()) pending_.resize(kFileWriteBytes);  // on the first tail, not when the upload begins
    std::memcpy(pending_.data(), data.data() + whole, used_);
  }
  return {};
}

Result<void> IncomingFile::release() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  std::vector<char>().swap(pending_);
  return flushed;
}

Result<void> IncomingFile::finish() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fsync(fd_) != 0) {
    const int e = errno;
    return systemError(e, "sync " + path_.lexically_normal().string());
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int e = errno;
    return systemError(e, "close " + path_.lexically_normal().string());
  }
  return {};
}

Result<void> IncomingFile::moveTo(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int e = errno;
    return systemError(e, "rename " + target.lexically_normal().string());
  }
  path_.clear();
  return {};
}

void IncomingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty() && !keep_) {
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
  }
}

Result<void> IncomingFile::flush() {
  auto written = writeOut(std::span<const char>(pending_.data(), used_));
  used_ = 0;
  return written;
}

Result<void> IncomingFile::writeOut(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), std::min(data.size(), toBoundary()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return systemError(e, "write " + path_.lexically_normal().string());
    }
    data = data.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  // Start writing the received bytes back to the disk while more arrive, so the fsync before the answer
  // finds little left to do. Only a hint: the fsync still decides, and reports any failure.
  if (written_ - writebackFrom_ >= kWritebackStep) {
    ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(written_ - writebackFrom_),
                      SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
  return {};
}

std::size_t IncomingFile::toBoundary() const {
  return kFileWriteBytes - static_cast<std::size_t>(written_ % kFileWriteBytes);
}

}  // namespace qs::transfer
