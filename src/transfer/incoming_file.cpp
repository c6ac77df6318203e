#include "transfer/incoming_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qs::transfer {
namespace fs = std::filesystem;

namespace {

// Writes end at multiples of this size (unless they are the last), and the bytes short of the next one wait
// in a buffer of this size. A write takes everything up to the last such multiple that the gathered bytes and
// the piece reach, in one writev: the page cache gives a write folios of up to its size (as far as their offset's
// alignment allows), and its per-folio work (the delayed allocation's reservation and extent lookups, the LRU,
// the buffer heads) is what a write costs beyond its copy. On this kernel (ext4 with large folios), 1 GiB from
// the page cache took 0.35 s of system time in 32 KiB writes, 0.27 s in 256 or 512 KiB ones, and from 1 MiB
// up 1.9 s: folios that large come from the page allocator's large free blocks, which on a virtual machine that
// hands free memory back to the host cost a fault on first touch (bench/RESULTS.md). So a write takes at most
// kLargestWrite: a piece of HTTP/1 comes from a 256 KiB read buffer, but one of HTTP/2 is what its stream
// received while the handler was busy, which can be more.
constexpr std::size_t kFileWriteBytes = 32 * 1024;
constexpr std::size_t kLargestWrite = 256 * 1024;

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
  bytes_ += static_cast<std::int64_t>(data.size());
  for (; data.size() > kLargestWrite; data = data.subspan(kLargestWrite)) {
    if (auto written = gather(data.first(kLargestWrite)); !written) return written;
  }
  return gather(data);
}

Result<void> IncomingFile::gather(std::span<const char> data) {
  if (data.empty()) return {};
  // The gathered bytes and as much of this piece as ends at a multiple of the write size go out in one
  // writev: only the piece's tail is copied, so a piece costs no copy of its own beyond the page cache's.
  const std::size_t gathered = used_;
  const std::size_t toEdge = toBoundary() - gathered;
  if (data.size() >= toEdge) {
    const std::size_t whole = toEdge + (data.size() - toEdge) / kFileWriteBytes * kFileWriteBytes;
    used_ = 0;
    if (auto written = writeOut(std::span<const char>(pending_.data(), gathered), data.first(whole)); !written)
      return written;
    data = data.subspan(whole);
  }
  if (!data.empty()) {
    if (pending_.empty()) pending_.resize(kFileWriteBytes);  // on the first tail, not when the upload begins
    std::memcpy(pending_.data() + used_, data.data(), data.size());
    used_ += data.size();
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
  auto written = writeOut(std::span<const char>(pending_.data(), used_), {});
  used_ = 0;
  return written;
}

Result<void> IncomingFile::writeOut(std::span<const char> first, std::span<const char> second) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2];
    int count = 0;
    if (!first.empty()) parts[count++] = iovec{const_cast<char*>(first.data()), first.size()};
    if (!second.empty()) parts[count++] = iovec{const_cast<char*>(second.data()), second.size()};
    const ssize_t n = ::writev(fd_, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return systemError(e, "write " + path_.lexically_normal().string());
    }
    const auto done = static_cast<std::size_t>(n);
    const std::size_t fromFirst = std::min(done, first.size());
    first = first.subspan(fromFirst);
    second = second.subspan(done - fromFirst);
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
