// The three per-address counters: handshake/connection infractions, failed downloads and upload requests.
#include "core/clock.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/format.h"
#include "metrics/metrics.h"
#include "protection/protection.h"

namespace qs::protection {
namespace {

// Records one event in an address's history; true when the history has reached the limit, in which case
// the history is removed (the ban that follows starts a fresh one) and count holds its length.
bool recordEventLocked(std::unordered_map<std::string, std::vector<SteadyTime>>& histories, const std::string& ip,
                       SteadyTime now, std::chrono::seconds window, std::int64_t limit, std::int64_t& count) {
  auto& times = histories[ip];
  pruneWindow(times, now, window);
  times.push_back(now);
  count = static_cast<std::int64_t>(times.size());
  if (count < limit) return false;
  histories.erase(ip);
  return true;
}

void storeBanLocked(BanTables& t, const std::string& ip, const BanType& type, const std::string& reason,
                    SteadyTime now, WallTime wallNow, std::chrono::minutes length, std::int64_t count) {
  t.bannedIPs.insert_or_assign(ip, BannedEntry{ip, type, reason, now + length, wallNow, count, wallNow + length});
  metrics::process().bans.add(type == kBanScanner ? metrics::BanKind::Scanner : metrics::BanKind::DownloadLimit);
}

std::string waitMessage(std::int64_t minutes) {
  return sformat("Rate limit reached: Too many requests. Please wait %lld %s.", static_cast<long long>(minutes),
                 minutes == 1 ? "minute" : "minutes");
}

}  // namespace

InfractionCounter::InfractionCounter(BanList& bans, const ConfigStore& config, const Clock& clock, EventLog& log)
    : bans_(bans), config_(config), clock_(clock), log_(log) {}

void InfractionCounter::recordInfraction(const std::string& ip, const std::string& reason) {
  const Fail2BanSettings s = fail2BanSettings(*config_.current());
  if (!s.enabled) return;
  std::unique_lock<std::mutex> order;
  std::int64_t count = 0;
  {
    auto t = bans_.tables().lock();
    const SteadyTime now = clock_.monotonicNow();
    if (!recordEventLocked(t->infractions, ip, now, s.window, s.threshold, count)) return;
    // Infractions that arrive while the address is already banned still count: reaching the threshold again
    // replaces the ban with one that runs from now.
    storeBanLocked(*t, ip, kBanScanner, reason, now, clock_.wallNow(), s.banLength, count);
    order = bans_.banLineOrder();
  }
  log_.logf("FAIL2BAN",
            "PROTECTION TRIGGERED: IP %s automatically blocked for %s! Reason: %lld handshake/connection error(s) "
            "in %llds (%s)",
            ip.c_str(), formatDuration(s.banLength).c_str(), static_cast<long long>(count),
            static_cast<long long>(s.window.count()), reason.c_str());
}

DownloadFailureLimiter::DownloadFailureLimiter(BanList& bans, const ConfigStore& config, const Clock& clock,
                                               EventLog& log)
    : bans_(bans), config_(config), clock_(clock), log_(log) {}

void DownloadFailureLimiter::recordDownloadFailure(const std::string& ip) {
  const DownloadFailSettings s = downloadFailSettings(*config_.current());
  std::unique_lock<std::mutex> order;
  std::string reason;
  {
    auto t = bans_.tables().lock();
    const SteadyTime now = clock_.monotonicNow();
    std::int64_t count = 0;
    if (!recordEventLocked(t->downloadFailures, ip, now, s.window, s.maxAttempts, count)) return;
    reason = sformat("Too many invalid download attempts (%lld in %llds)", static_cast<long long>(count),
                     static_cast<long long>(s.window.count()));
    storeBanLocked(*t, ip, kBanDownloadLimit, reason, now, clock_.wallNow(), s.blockLength, count);
    order = bans_.banLineOrder();
  }
  log_.logf("FAIL2BAN", "DOWNLOAD PROTECTION TRIGGERED: IP %s automatically blocked for %s! Reason: %s", ip.c_str(),
            formatDuration(s.blockLength).c_str(), reason.c_str());
}

RateLimiter::RateLimiter(BanList& bans, const ConfigStore& config, const Clock& clock)
    : bans_(bans), config_(config), clock_(clock) {}

RateLimiter::Decision RateLimiter::checkRateLimit(const std::string& ip) {
  // A banned address gets the ban notice and leaves no rate-limit record behind.
  if (auto ban = bans_.isIPBanned(ip)) return {false, banNotice(*ban, clock_.monotonicNow())};
  const RateLimitSettings s = rateLimitSettings(*config_.current());
  auto table = table_.lock();
  const SteadyTime now = clock_.monotonicNow();
  IPRateLimit& record = (*table)[ip];
  if (now < record.blockedUntil) {
    // Requests refused during a block are not counted, so a client cannot lengthen its own block by retrying.
    const auto left = std::chrono::duration_cast<std::chrono::minutes>(record.blockedUntil - now);
    return {false, waitMessage(left.count() + 1)};
  }
  pruneWindow(record.timestamps, now, s.window);
  if (static_cast<std::int64_t>(record.timestamps.size()) < s.maxRequests) {
    record.timestamps.push_back(now);
    return {true, {}};
  }
  record.blockedUntil = now + s.blockLength;
  record.timestamps.clear();
  return {false, waitMessage(s.blockLength.count())};
}

}  // namespace qs::protection
