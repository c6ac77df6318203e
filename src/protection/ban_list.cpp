#include <algorithm>

#include "core/clock.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/format.h"
#include "metrics/metrics.h"
#include "protection/protection.h"

namespace qs::protection {
namespace {

// Settings and operator input have no upper bound of their own; beyond a century a clock reading plus the
// length could overflow the 64-bit nanosecond count, so longer lengths are taken as a century.
constexpr std::int64_t kMaxSeconds = 36525LL * 24 * 3600;

std::int64_t positiveOr(std::int64_t value, std::int64_t fallback) { return value > 0 ? value : fallback; }
std::chrono::seconds boundedSeconds(std::int64_t s) { return std::chrono::seconds(std::min(s, kMaxSeconds)); }
std::chrono::minutes boundedMinutes(std::int64_t m) { return std::chrono::minutes(std::min(m, kMaxSeconds / 60)); }

}  // namespace

Fail2BanSettings fail2BanSettings(const Config& config) {
  const auto& c = config.Fail2Ban;
  return {c.Enabled, positiveOr(c.Threshold, 5), boundedSeconds(positiveOr(c.WindowSeconds, 60)),
          boundedMinutes(positiveOr(c.BanDurationMinutes, 30))};
}

RateLimitSettings rateLimitSettings(const Config& config) {
  const auto& c = config.RateLimit;
  return {positiveOr(c.MaxRequests, 3), boundedSeconds(positiveOr(c.WindowSeconds, 60)),
          boundedMinutes(positiveOr(c.BlockDurationMinutes, 5))};
}

DownloadFailSettings downloadFailSettings(const Config& config) {
  const auto& c = config.DownloadFailLimit;
  return {positiveOr(c.MaxAttempts, 10), boundedSeconds(positiveOr(c.WindowSeconds, 60)),
          boundedMinutes(positiveOr(c.BlockDurationMinutes, 5))};
}

void pruneWindow(std::vector<SteadyTime>& times, SteadyTime now, std::chrono::seconds window) {
  const SteadyTime cutoff = now - window;
  std::erase_if(times, [cutoff](SteadyTime t) { return t <= cutoff; });
}

namespace {
constexpr std::string_view kBanNoticeStart = "IP blocked [";
}  // namespace

bool isBanNotice(std::string_view text) { return text.starts_with(kBanNoticeStart); }

std::string banNotice(const BannedEntry& entry, SteadyTime now) {
  return sformat("IP blocked [%s]: %s. Please wait %s.", entry.Type.c_str(), entry.Reason.c_str(),
                 formatDuration(entry.BannedUntil - now).c_str());
}

BanList::BanList(const Clock& clock, EventLog& log) : clock_(clock), log_(log) {}

std::optional<BannedEntry> BanList::isIPBanned(const std::string& ip) {
  auto t = tables_.lock();
  const auto it = t->bannedIPs.find(ip);
  if (it == t->bannedIPs.end()) return std::nullopt;
  if (it->second.BannedUntil < clock_.monotonicNow()) {
    t->bannedIPs.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void BanList::banIP(const std::string& ip, const BanType& type, const std::string& reason,
                    std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> order;
  {
    auto t = tables_.lock();
    const SteadyTime now = clock_.monotonicNow();
    const WallTime wallNow = clock_.wallNow();
    BannedEntry entry{ip, type, reason, now + duration, wallNow, 0,
                      wallNow + std::chrono::duration_cast<WallTime::duration>(duration)};
    t->bannedIPs.insert_or_assign(ip, std::move(entry));
    metrics::process().bans.add(type == kBanScanner ? metrics::BanKind::Scanner : metrics::BanKind::Manual);
    order = banLineOrder();
  }
  log_.logf("FAIL2BAN", "IP %s blocked for %s [%s]. Reason: %s", ip.c_str(), formatDuration(duration).c_str(),
            type.c_str(), reason.c_str());
}

}  // namespace qs::protection
