#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "core/clock.h"
#include "storage/storage.h"

namespace qs::storage {
namespace fs = std::filesystem;

namespace {
constexpr auto kCacheLifetime = std::chrono::seconds(10);

bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
}  // namespace

const char* errorCategoryName(StorageErrc) { return "storage"; }
std::string_view errorMessage(StorageErrc) { return "Could not parse storage data"; }

DiskQuery statvfsQuery() {
  return [](const fs::path& path) -> Result<DiskSpace> {
    struct statvfs st {};
    int rc;
    do {
      rc = ::statvfs(path.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return systemError(errno, "statvfs disk query failed");
    // f_frsize is the unit of the block counts; a zero unit or figures beyond 64 bits are no usable answer.
    // Free and available are both what an unprivileged writer may still use (the server runs as a service
    // user, so root's reserve is no room for uploads); whatever is not free counts as used, reserve
    // included, so the used and free shares always make the whole drive.
    DiskSpace space;
    const std::uint64_t unit = st.f_frsize;
    if (unit == 0 || !multiply(st.f_blocks, unit, space.total) || !multiply(st.f_bavail, unit, space.free)) {
      return Error{StorageErrc::Unparsable};
    }
    space.available = space.free;
    return space;
  };
}

DiskUsage usageFrom(const DiskSpace& space) {
  DiskUsage u;
  u.total = space.total;
  u.free = space.free;
  u.available = space.available;
  u.used = space.total >= space.free ? space.total - space.free : 0;
  if (space.total != 0) {
    const double total = static_cast<double>(space.total);
    u.usedPercent = static_cast<double>(u.used) / total * 100.0;
    u.freePercent = static_cast<double>(space.available) / total * 100.0;
  }
  return u;
}

DiskProbe::DiskProbe(const Clock& clock, DiskQuery query) : clock_(clock), query_(std::move(query)) {}

Result<DiskSpace> DiskProbe::getDiskSpace(const fs::path& path) {
  {
    auto cache = cache_.lock();
    if (cache->valid && cache->space.total != 0 && clock_.monotonicNow() - cache->takenAt < kCacheLifetime)
      return cache->space;
  }
  // The query runs without the cache lock; two callers meeting a stale cache both ask, the later store wins.
  Result<DiskSpace> fresh = query_(path);
  if (!fresh) return fresh;
  auto cache = cache_.lock();
  cache->space = *fresh;
  cache->takenAt = clock_.monotonicNow();
  cache->valid = true;
  return fresh;
}

Result<DiskUsage> DiskProbe::getDiskUsage(const fs::path& path) {
  Result<DiskSpace> space = getDiskSpace(path);
  if (!space) return space.error();
  return usageFrom(*space);
}

Result<DirUsage> getUploadDirUsage(const fs::path& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return Error{ec};
  DirUsage usage;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kindEc;
    // The entry's own kind: a link is counted as a file, never followed into a directory.
    if (fs::is_directory(it->symlink_status(kindEc))) continue;
    ++usage.files;
    std::error_code sizeEc;
    const auto size = it->file_size(sizeEc);
    if (!sizeEc) usage.bytes += static_cast<std::int64_t>(size);
  }
  if (ec) return Error{ec};
  return usage;
}

}  // namespace qs::storage
