#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/daily_log_name.h"
#include "core/event_log.h"
#include "core/format.h"
#include "core/stop_signal.h"
#include "metrics/metrics.h"
#include "protection/protection.h"
#include "storage/cleanup_rules.h"
#include "storage/storage.h"
#include "transfer_db/resumable_store.h"
#include "transfer_db/stored_file.h"
#include "transfer_db/transfer_store.h"

namespace qs::storage {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr std::int64_t kMaxWindowSeconds = 100LL * 366 * 24 * 3600;

// The directory's entries in name order, so a pass logs in a stable order; nothing when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> listSorted(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

bool isDirectoryEntry(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_directory(e.symlink_status(ec));
}

std::chrono::system_clock::time_point toSys(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

void pruneHistories(std::unordered_map<std::string, std::vector<protection::SteadyTime>>& histories,
                    protection::SteadyTime now, std::chrono::seconds window) {
  const auto cutoff = now - window;
  for (auto it = histories.begin(); it != histories.end();) {
    auto& times = it->second;
    times.erase(std::remove_if(times.begin(), times.end(), [&](auto t) { return !(t > cutoff); }), times.end());
    it = times.empty() ? histories.erase(it) : std::next(it);
  }
}
}  // namespace

bool isPayloadName(std::string_view name) {
  return name.size() >= kPayloadPrefix.size() && name.starts_with(kPayloadPrefix);
}

bool isIncomingName(std::string_view name) { return name.starts_with("incoming_") && name.ends_with(".part"); }

std::chrono::seconds effectiveWindow(std::int64_t configuredSeconds) {
  if (configuredSeconds < 1) return 60s;
  return std::chrono::seconds(std::min(configuredSeconds, kMaxWindowSeconds));
}

void pruneRateTable(protection::RateTable& table, protection::SteadyTime now) {
  std::erase_if(table, [&](const auto& kv) { return kv.second.blockedUntil < now && kv.second.timestamps.empty(); });
}

void pruneBanTables(protection::BanTables& tables, protection::SteadyTime now, std::chrono::seconds fail2banWindow,
                    std::chrono::seconds downloadWindow) {
  std::erase_if(tables.bannedIPs, [&](const auto& kv) { return kv.second.BannedUntil < now; });
  pruneHistories(tables.infractions, now, fail2banWindow);
  pruneHistories(tables.downloadFailures, now, downloadWindow);
}

std::optional<std::chrono::system_clock::time_point> calendarDaysBefore(std::chrono::system_clock::time_point now,
                                                                         std::int64_t days) {
  if (days < 0 || days > 1'000'000) return std::nullopt;
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;  // the cutoff keeps the wall-clock time of day across a daylight-saving change
  errno = 0;
  const std::time_t back = std::mktime(&tm);
  if (back == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(back) + (now - secs);
}

LogRetentionResult removeOldLogs(const fs::path& dir, std::int64_t retentionDays,
                                 std::chrono::system_clock::time_point now) {
  LogRetentionResult result;
  if (retentionDays <= 0) return result;
  const auto cutoff = calendarDaysBefore(now, retentionDays);
  if (!cutoff) return result;
  const auto entries = listSorted(dir);
  if (!entries) return result;
  for (const auto& e : *entries) {
    const std::string name = e.path().filename().string();
    if (!isDailyLogFileName(name) || isDirectoryEntry(e)) continue;
    std::error_code ec;
    const auto mtime = fs::last_write_time(e.path(), ec);
    if (ec) continue;
    const auto size = fs::file_size(e.path(), ec);
    if (ec) continue;
    if (!(toSys(mtime) < *cutoff)) continue;
    result.bytes += static_cast<std::int64_t>(size);
    if (fs::remove(e.path(), ec) && !ec) ++result.files;
  }
  return result;
}

void removeIncomingLeftovers(const fs::path& uploads, const std::string& nodeId) {
  const auto entries = listSorted(uploads);
  if (!entries) return;
  const std::string own = nodeId.empty() ? std::string() : "incoming_" + nodeId + "_";
  for (const auto& e : *entries) {
    const std::string name = e.path().filename().string();
    if (isDirectoryEntry(e) || !isIncomingName(name) || !name.starts_with(own)) continue;
    std::error_code ec;
    fs::remove(e.path(), ec);
  }
}

Cleanup::Cleanup(transfer::TransferStore& db, protection::Protection& protection, StorageMonitor& monitor,
                 const ConfigStore& config, const Clock& clock, EventLog& log, std::chrono::seconds orphanGrace,
                 transfer::ResumableStore* resumable)
    : db_(db),
      protection_(protection),
      monitor_(monitor),
      config_(config),
      clock_(clock),
      log_(log),
      orphanGrace_(orphanGrace),
      resumable_(resumable) {}

CleanupResult Cleanup::runCleanup(bool manual) {
  const char* tag = manual ? "CLEANUP-MANUAL" : "CLEANUP";
  log_.log(tag, manual ? "Starting manual cleanup..." : "Starting hourly cleanup routine...");
  // One reading of each clock: every age and expiry of this pass is measured against the same instant.
  const auto now = clock_.wallNow();
  const auto monoNow = clock_.monotonicNow();
  // Read once, before any table lock is taken: the pruning windows and the log retention of this pass.
  const Config config = config_.snapshot();
  const Config::LoggingSection& logging = config.Logging;
  const fs::path& uploads = db_.uploadDir();
  CleanupResult result;

  // The store hands the expired transfers over and forgets them; the disk work and the save come after, so
  // uploads and downloads never wait for them.
  auto expired = db_.takeExpired(now);
  if (!expired) log_.logf(tag, "Expired transfers not checked: %s", expired.error().message().c_str());
  const auto referenced = db_.referencedNames();
  if (!referenced) log_.logf(tag, "Orphaned files not checked: %s", referenced.error().message().c_str());

  for (const auto& [token, e, age] : expired ? *expired : std::vector<transfer::ExpiredTransfer>{}) {
    result.freedBytes += transfer::storedFileSize(uploads, e.DiskFilename).value_or(e.FileSize);
    log_.logf(tag, "Deleting expired file: %s (Token: %s, Age: %.1f hrs, Size: %s)", e.DiskFilename.c_str(),
              maskToken(token).c_str(), std::chrono::duration<double, std::ratio<3600>>(age).count(),
              formatBytes(e.FileSize).c_str());
    if (const auto removed = transfer::removeStoredFile(uploads, e.DiskFilename); !removed)
      log_.logf(tag, "Warning while deleting %s: %s", e.DiskFilename.c_str(), removed.error().message().c_str());
    ++result.expired;
  }

  // Uploads in progress past their expiry: the store forgets them first, their partial files go after.
  Result<std::vector<transfer::ResumableUpload>> lapsed{std::vector<transfer::ResumableUpload>{}};
  if (resumable_) lapsed = resumable_->takeExpired(now);
  if (!lapsed) log_.logf(tag, "Expired resumable uploads not checked: %s", lapsed.error().message().c_str());
  for (const transfer::ResumableUpload& u : lapsed ? *lapsed : std::vector<transfer::ResumableUpload>{}) {
    const std::string name = transfer::partialFileName(u.id);
    std::error_code ec;
    const auto size = fs::file_size(uploads / name, ec);
    if (!ec) result.freedBytes += static_cast<std::int64_t>(size);
    log_.logf(tag, "Deleting expired resumable upload: %s (Token: %s, Age: %.1f hrs, %s of %s received)",
              transfer::partialFileName(maskToken(u.id)).c_str(), maskToken(u.token).c_str(),
              std::chrono::duration<double, std::ratio<3600>>(now - u.created).count(),
              formatBytes(static_cast<std::int64_t>(u.offset)).c_str(),
              formatBytes(static_cast<std::int64_t>(u.length)).c_str());
    fs::remove(uploads / name, ec);
    ++result.expired;
  }

  // A partial file no upload in progress names is an orphan too: its upload was taken out by a server that
  // died before it removed the file. Noted before the directory is read, as the payloads' names are.
  std::optional<std::set<std::string>> partials;
  if (resumable_) {
    if (const auto all = resumable_->listAll()) {
      partials.emplace();
      for (const transfer::ResumableUpload& u : *all) partials->insert(transfer::partialFileName(u.id));
    }
  }

  // Files recorded after the names were noted are younger than the grace period, so they are never taken.
  // Without the names in use, no file can be known to be an orphan.
  const auto entries = referenced ? listSorted(uploads) : std::nullopt;
  if (entries) {
    for (const auto& entry : *entries) {
      const std::string name = entry.path().filename().string();
      const bool partial = partials && transfer::isPartialFileName(name) && !partials->contains(name);
      if (isDirectoryEntry(entry) || (!partial && (!isPayloadName(name) || referenced->contains(name)))) continue;
      std::error_code ec;
      const auto mtime = fs::last_write_time(entry.path(), ec);
      if (ec) continue;
      const auto size = fs::file_size(entry.path(), ec);
      if (ec) continue;
      // A younger file may be an upload still being written or about to be recorded.
      if (!(toSys(mtime) < now - orphanGrace_)) continue;
      result.freedBytes += static_cast<std::int64_t>(size);
      if (fs::remove(entry.path(), ec) && !ec) {
        // The id in a partial file's name is a sender's capability: never logged whole.
        const std::string shown =
            partial ? transfer::partialFileName(maskToken(name.substr(transfer::kResumablePrefix.size(), 32))) : name;
        log_.logf(tag, "Orphaned temporary file removed: %s (%s)", shown.c_str(),
                  formatBytes(static_cast<std::int64_t>(size)).c_str());
        ++result.orphaned;
      }
    }
  }

  if (result.expired > 0 || result.orphaned > 0) {
    db_.saveSnapshot();
    log_.logf(tag, "Cleanup completed: %lld expired and %lld orphaned file(s) deleted (%s freed).",
              static_cast<long long>(result.expired), static_cast<long long>(result.orphaned),
              formatBytes(result.freedBytes).c_str());
  } else {
    log_.log(tag, "Cleanup completed: No expired or orphaned files found.");
  }

  pruneRateTable(*protection_.rateLimiter.table().lock(), monoNow);
  pruneBanTables(*protection_.bans.tables().lock(), monoNow, effectiveWindow(config.Fail2Ban.WindowSeconds),
                 effectiveWindow(config.DownloadFailLimit.WindowSeconds));

  const fs::path logDir = logDirectory(logging);
  const LogRetentionResult logs = removeOldLogs(logDir, logging.RetentionDays, now);
  if (logs.files > 0) {
    log_.logf(tag, "Log retention cleanup: %lld old log file(s) deleted (%s freed).",
              static_cast<long long>(logs.files), formatBytes(logs.bytes).c_str());
  }

  monitor_.checkDiskStorage(false);
  metrics::process().cleanupExpired.add(static_cast<std::uint64_t>(result.expired));
  metrics::process().cleanupOrphans.add(static_cast<std::uint64_t>(result.orphaned));
  return result;
}

DeleteAllResult Cleanup::deleteAllTransfers() {
  DeleteAllResult result;
  const fs::path& uploads = db_.uploadDir();
  // Uploads in progress first: one that completes meanwhile has recorded its transfer, which goes next; one
  // still appending finds itself ended and records nothing.
  deleteUploadsInProgress(result);
  auto taken = db_.takeAll();
  if (!taken) {
    log_.logf("CLEANUP-WARN", "Could not delete the transfers: %s", taken.error().message().c_str());
    return result;
  }
  for (const auto& [token, e] : *taken) {
    result.freedBytes += transfer::storedFileSize(uploads, e.DiskFilename).value_or(e.FileSize);
    if (const auto removed = transfer::removeStoredFile(uploads, e.DiskFilename); !removed)
      log_.logf("CLEANUP-WARN", "Could not delete file %s: %s", e.DiskFilename.c_str(),
                removed.error().message().c_str());
    ++result.files;
  }

  // Payload files no entry names, including uploads still being written: the operator asked for all of them.
  // An upload recorded since the table was emptied keeps its file.
  const auto recorded = db_.referencedNames();
  if (const auto entries = recorded ? listSorted(uploads) : std::nullopt) {
    for (const auto& entry : *entries) {
      const std::string name = entry.path().filename().string();
      if (isDirectoryEntry(entry) || !isPayloadName(name) || recorded->contains(name)) continue;
      std::error_code ec;
      const auto size = fs::file_size(entry.path(), ec);
      if (!ec) result.freedBytes += static_cast<std::int64_t>(size);
      if (fs::remove(entry.path(), ec) && !ec) ++result.files;
    }
  }

  db_.saveSnapshot();
  log_.logf("CLEANUP", "MANUAL: All active transfers deleted (%lld file(s), %s storage freed).",
            static_cast<long long>(result.files), formatBytes(result.freedBytes).c_str());
  return result;
}

void Cleanup::deleteUploadsInProgress(DeleteAllResult& result) {
  if (!resumable_) return;
  const fs::path& uploads = db_.uploadDir();
  const auto all = resumable_->listAll();
  if (!all) {
    log_.logf("CLEANUP-WARN", "Could not delete the uploads in progress: %s", all.error().message().c_str());
    return;
  }
  for (const transfer::ResumableUpload& u : *all) {
    // The store forgets the upload before its file goes, as the expiry does: its token is free once it is gone.
    if (const auto removed = resumable_->remove(u.id); !removed) {
      log_.logf("CLEANUP-WARN", "Could not delete resumable upload %s: %s", maskToken(u.id).c_str(),
                removed.error().message().c_str());
      continue;
    }
    const std::string name = transfer::partialFileName(u.id);
    std::error_code ec;
    const auto size = fs::file_size(uploads / name, ec);
    if (!ec) result.freedBytes += static_cast<std::int64_t>(size);
    log_.logf("CLEANUP", "MANUAL: Deleting resumable upload in progress: %s (Token: %s, %s of %s received)",
              transfer::partialFileName(maskToken(u.id)).c_str(), maskToken(u.token).c_str(),
              formatBytes(static_cast<std::int64_t>(u.offset)).c_str(),
              formatBytes(static_cast<std::int64_t>(u.length)).c_str());
    if (fs::remove(uploads / name, ec)) ++result.files;
  }
}

void Cleanup::cleanupRoutine(const StopSignal& stop, std::chrono::nanoseconds period) {
  // A pass that outlasts the period is not followed by a catch-up pass: the wait starts after each pass.
  while (!stop.waitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(period))) {
    runCleanup(false);
  }
}

}  // namespace qs::storage
