#include "transfer_db/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd_write.h"

namespace qs::transfer {
namespace fs = std::filesystem;

namespace {

// A failed system call on a path as "op path: reason", errno kept as the code.
Error failedCall(const char* op, const fs::path& p, int err) {
  return systemError(err, std::string(op) + " " + p.string());
}

}  // namespace

Result<std::string> readWholeFile(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failedCall("open", p, errno);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error err = failedCall("read", p, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<AtomicWriteFailure> replaceFileAtomically(const SnapshotFiles& files, const fs::path& tmp,
                                                        const fs::path& target, std::string_view bytes) {
  return replaceFileAtomically(files, tmp, target, [bytes](const PieceSink& put) { put(bytes); });
}

std::optional<AtomicWriteFailure> replaceFileAtomically(const SnapshotFiles& files, const fs::path& tmp,
                                                        const fs::path& target,
                                                        const std::function<void(const PieceSink& put)>& produce) {
  using Stage = AtomicWriteFailure::Stage;
  const int fd = files.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return AtomicWriteFailure{Stage::Temporary, failedCall("open", tmp, errno)};
  // The data must be on disk before the rename makes it the file, or a crash could leave an empty one.
  Result<void> written;
  const auto write = [&](const char* p, std::size_t n) { return files.write(fd, p, n); };
  produce([&](std::string_view piece) {
    if (writeAllWith(write, piece)) return true;
    written = failedCall("write", tmp, errno);
    return false;
  });
  if (written && files.fsync(fd) != 0) written = failedCall("fsync", tmp, errno);
  if (::close(fd) != 0 && written) written = failedCall("close", tmp, errno);
  if (!written) {
    ::unlink(tmp.c_str());  // never leave a half-written twin behind
    return AtomicWriteFailure{Stage::Temporary, written.error()};
  }

  if (files.rename(tmp.c_str(), target.c_str()) != 0)
    return AtomicWriteFailure{Stage::Rename, systemError(errno, "rename " + tmp.string() + " " + target.string())};

  // The rename itself is only durable once the directory entry is flushed.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = files.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return AtomicWriteFailure{Stage::Directory, failedCall("open", dir, errno)};
  std::optional<AtomicWriteFailure> failed;
  if (files.fsync(dfd) != 0) failed = AtomicWriteFailure{Stage::Directory, failedCall("fsync", dir, errno)};
  ::close(dfd);
  return failed;
}

}  // namespace qs::transfer
