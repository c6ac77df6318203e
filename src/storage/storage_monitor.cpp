#include <string>

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "core/stop_signal.h"
#include "storage/storage.h"

namespace qs::storage {

namespace {
constexpr std::uint64_t kCriticalBytes = 500ULL << 20;
constexpr std::uint64_t kWarningBytes = 2ULL << 30;
constexpr double kCriticalPercent = 2;
constexpr double kWarningPercent = 10;
constexpr auto kReminderInterval = std::chrono::minutes(15);

std::string bytes(std::uint64_t n) { return formatBytes(static_cast<std::int64_t>(n)); }
}  // namespace

StorageLevel classifyStorage(const DiskUsage& usage) {
  if (usage.available < kCriticalBytes || usage.freePercent < kCriticalPercent) return StorageLevel::Critical;
  if (usage.available < kWarningBytes || usage.freePercent < kWarningPercent) return StorageLevel::Warning;
  return StorageLevel::Normal;
}

StorageMonitor::StorageMonitor(DiskProbe& probe, std::filesystem::path uploads, const Clock& clock, EventLog& log)
    : probe_(probe), uploads_(std::move(uploads)), clock_(clock), log_(log) {}

void StorageMonitor::checkDiskStorage(bool force) {
  // One check at a time, probe included, so the level and the alert time always describe the latest reading.
  auto state = state_.lock();
  const Result<DiskUsage> reading = probe_.getDiskUsage(uploads_);
  if (!reading) {
    // Only the start-up check speaks about a failed probe; the others keep quiet and keep the old level.
    if (force) log_.logf("STORAGE-ERR", "%s", ("Could not determine disk storage: " + reading.error().message()).c_str());
    return;
  }
  const DiskUsage& u = *reading;
  const auto now = clock_.monotonicNow();
  const StorageLevel level = classifyStorage(u);
  const bool reminderDue = !state->alerted || now - state->lastStorageAlert >= kReminderInterval;

  bool shouldLog = force;
  if (level > state->lastStorageLevel) shouldLog = true;
  if (level != StorageLevel::Normal && reminderDue) shouldLog = true;
  if (level == StorageLevel::Normal && state->lastStorageLevel != StorageLevel::Normal) shouldLog = true;

  const std::string avail = bytes(u.available);
  const std::string total = bytes(u.total);
  switch (level) {
    case StorageLevel::Warning:
      if (shouldLog) {
        log_.logf("STORAGE-WARN",
                  "WARNING: Free disk space is getting low! Only %s free out of %s (%.1f%% used, %.1f%% free).",
                  avail.c_str(), total.c_str(), u.usedPercent, u.freePercent);
        state->lastStorageAlert = now;
        state->alerted = true;
      }
      break;
    case StorageLevel::Critical:
      if (shouldLog) {
        log_.logf("STORAGE-CRITICAL",
                  "CRITICAL: Disk space running low! Only %s free out of %s (%.1f%% used, %.1f%% free).",
                  avail.c_str(), total.c_str(), u.usedPercent, u.freePercent);
        state->lastStorageAlert = now;
        state->alerted = true;
      }
      break;
    case StorageLevel::Normal:
      if (state->lastStorageLevel != StorageLevel::Normal) {
        log_.logf("STORAGE", "RECOVERY: Disk space recovered: %s free out of %s (%.1f%% used).", avail.c_str(),
                  total.c_str(), u.usedPercent);
      } else if (force) {
        log_.logf("STORAGE", "Disk storage: %s free out of %s (%.1f%% used, %.1f%% free).", avail.c_str(),
                  total.c_str(), u.usedPercent, u.freePercent);
      }
      break;
  }
  state->lastStorageLevel = level;
}

void StorageMonitor::storageMonitorRoutine(const StopSignal& stop, std::chrono::nanoseconds period) {
  // Checks that fall due while one is still running are not made up: the wait starts after each check.
  while (!stop.waitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(period))) {
    checkDiskStorage(false);
  }
}

}  // namespace qs::storage
