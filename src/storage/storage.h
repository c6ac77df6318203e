#pragma once
// Disk probe, storage monitor and cleanup of the upload drive.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"
#include "core/guarded.h"
#include "core/result.h"

namespace qs {
class Clock;
class ConfigStore;
class EventLog;
class StopSignal;
}  // namespace qs
namespace qs::protection {
struct Protection;
}
namespace qs::transfer {
class TransferStore;
class ResumableStore;
}

namespace qs::storage {

enum class StorageErrc {
  Unparsable = 1,  // the drive's figures make no sense (a zero block size, sizes beyond 64 bits)
};

}  // namespace qs::storage

QS_ERROR_CODE_ENUM(qs::storage, StorageErrc);

namespace qs::storage {

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t available = 0;  // what an unprivileged writer may still use
};

struct DiskUsage {
  std::uint64_t total = 0, free = 0, available = 0, used = 0;
  double usedPercent = 0, freePercent = 0;
};

// The operating system's figures for the drive holding a path (statvfs in production). Errors: statvfs's
// errno ("statvfs disk query failed: <reason>"), or StorageErrc::Unparsable ("Could not parse storage data").
using DiskQuery = std::function<Result<DiskSpace>(const std::filesystem::path&)>;
DiskQuery statvfsQuery();

// DiskUsage from raw figures: used = total - free (0 when free exceeds total); percentages 0 for total 0.
DiskUsage usageFrom(const DiskSpace& space);

// The drive figures, cached for 10 seconds (by the monotonic clock) after a success with a non-zero total.
// Thread-safe: the cache lock is held only to read or store the cache, never during the query.
class DiskProbe {
 public:
  DiskProbe(const Clock& clock, DiskQuery query = statvfsQuery());
  Result<DiskSpace> getDiskSpace(const std::filesystem::path& path);
  Result<DiskUsage> getDiskUsage(const std::filesystem::path& path);

 private:
  struct Cache {
    DiskSpace space;
    std::chrono::steady_clock::time_point takenAt{};
    bool valid = false;
  };
  const Clock& clock_;
  DiskQuery query_;
  Guarded<Cache> cache_;
};

struct DirUsage {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
Result<DirUsage> getUploadDirUsage(const std::filesystem::path& directory);

enum class StorageLevel { Normal = 0, Warning = 1, Critical = 2 };
StorageLevel classifyStorage(const DiskUsage& usage);

// Classifies the upload drive and logs worsening, reminders every 15 minutes and recovery.
class StorageMonitor {
 public:
  StorageMonitor(DiskProbe& probe, std::filesystem::path uploads, const Clock& clock, EventLog& log);
  // One reading under the storage lock (probe included); force logs the state even when nothing changed,
  // and a failed probe only then. Callers must not hold the transfer table's lock.
  void checkDiskStorage(bool force);
  // Checks every period until stop fires.
  void storageMonitorRoutine(const StopSignal& stop, std::chrono::nanoseconds period = std::chrono::minutes(5));

 private:
  struct State {
    StorageLevel lastStorageLevel = StorageLevel::Normal;
    std::chrono::steady_clock::time_point lastStorageAlert{};
    bool alerted = false;
  };
  DiskProbe& probe_;
  std::filesystem::path uploads_;
  const Clock& clock_;
  EventLog& log_;
  Guarded<State> state_;
};

struct CleanupResult {
  std::int64_t expired = 0;
  std::int64_t orphaned = 0;
  std::int64_t freedBytes = 0;
};
struct DeleteAllResult {
  std::int64_t files = 0;
  std::int64_t freedBytes = 0;
};

// Hourly and manual cleanup of expired transfers, orphaned payloads, stale protection records and old logs.
class Cleanup {
 public:
  Cleanup(transfer::TransferStore& db, protection::Protection& protection, StorageMonitor& monitor,
          const ConfigStore& config, const Clock& clock, EventLog& log,
          std::chrono::seconds orphanGrace = std::chrono::minutes(5), transfer::ResumableStore* resumable = nullptr);
  // One pass; logs under CLEANUP, or CLEANUP-MANUAL when manual. Expired resumable uploads count as expired
  // transfers. Reads the configuration once, then takes the transfer, resumable, rate and ban locks one after
  // another, then checks the storage with none held. Freed bytes
  // exclude deleted log files.
  CleanupResult runCleanup(bool manual);
  // Every transfer and every "transfer_" file, whatever its age, and every resumable upload in progress with its
  // partial file (each logged), so that no token stays reserved; saves the empty table. The stores hand the
  // uploads and transfers over first: the files go with no table lock held.
  DeleteAllResult deleteAllTransfers();
  void cleanupRoutine(const StopSignal& stop, std::chrono::nanoseconds period = std::chrono::hours(1));

 private:
  transfer::TransferStore& db_;
  protection::Protection& protection_;
  StorageMonitor& monitor_;
  const ConfigStore& config_;
  const Clock& clock_;
  EventLog& log_;
  // How old an unnamed payload file must be to count as an orphan. In a directory shared with other
  // servers it is an hour: another server's upload may sit there between its rename and its record.
  std::chrono::seconds orphanGrace_;
  transfer::ResumableStore* resumable_;  // none: no resumable uploads are served

  void deleteUploadsInProgress(DeleteAllResult& result);
};

// Deletes the "incoming_*.part" files an interrupted upload left behind; called once at start, before any
// upload of this server can be running. With a node id, only "incoming_<node id>_*.part": in a directory
// shared with other servers, theirs may still be arriving. Silent; files that cannot be removed stay.
void removeIncomingLeftovers(const std::filesystem::path& uploads, const std::string& nodeId = {});

}  // namespace qs::storage
