#include "protection/block_list_commands.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "core/unicode_text.h"

namespace qs::protection {
namespace {

constexpr std::chrono::minutes kDefaultBan{60};
// Far beyond any useful ban, and far enough below the limit of a 64-bit nanosecond clock reading.
constexpr std::int64_t kMaxBanMinutes = 36525LL * 24 * 60;

const BanType kUploadLimit = "Upload-Limit (HTTP)";
const std::string kUploadLimitReason = "Too many HTTP requests (rate limit exceeded)";

struct BlockedDisplayItem {
  std::string IP;
  std::string Type;
  std::string Reason;
  WallTime BlockedUntil;
  std::chrono::nanoseconds Remaining;
};

// The operator's minutes: a whole decimal number of at least 1 (an optional sign allowed); anything else
// means the default. Numbers beyond the bound, however many digits, are taken as the bound.
std::chrono::minutes banMinutes(std::string_view word) {
  const auto number = signedDigits(word);
  if (!number) return kDefaultBan;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(number->digits.data(), number->digits.data() + number->digits.size(), value);
  if (ec == std::errc::result_out_of_range) value = std::numeric_limits<std::int64_t>::max();
  if (number->negative || value < 1) return kDefaultBan;
  return std::chrono::minutes(std::min(value, kMaxBanMinutes));
}

std::string shortenReason(const std::string& reason) {
  if (reason.size() > 28) return reason.substr(0, 25) + "...";
  return reason;
}

std::string clockTime(WallTime t) { return localDateTime(t).substr(11); }

std::string framed(const CommandOutcome& r) {
  return sformat(r.success ? "\n[SUCCESS] %s\n\n" : "\n[INFO] %s\n\n", r.message.c_str());
}

}  // namespace

std::string displayBlockedIPs(Protection& protection, const Clock& clock) {
  const SteadyTime now = clock.monotonicNow();
  const WallTime wallNow = clock.wallNow();
  std::vector<BlockedDisplayItem> rows;
  std::vector<std::string> banned;
  {
    auto t = protection.bans.tables().lock();
    for (const auto& [ip, e] : t->bannedIPs) {
      if (e.BannedUntil <= now) continue;
      // Addresses may come from a client's forwarding header.
      rows.push_back({escapeControl(ip), e.Type, e.Reason, e.BannedUntilWall, e.BannedUntil - now});
      banned.push_back(ip);
    }
  }
  {
    auto table = protection.rateLimiter.table().lock();
    for (const auto& [ip, r] : *table) {
      if (r.blockedUntil <= now) continue;
      if (std::find(banned.begin(), banned.end(), ip) != banned.end()) continue;  // listed once, with its ban
      const auto left = r.blockedUntil - now;
      rows.push_back({escapeControl(ip), kUploadLimit, kUploadLimitReason,
                      wallNow + std::chrono::duration_cast<WallTime::duration>(left), left});
    }
  }

  const std::string equals(100, '=');
  const std::string dashes(100, '-');
  std::string out = "\n" + equals + "\n" + std::string(28, ' ') + "BLOCKED IP ADDRESSES (FAIL2BAN & RATE LIMIT)\n" +
                    equals + "\n";
  if (rows.empty()) {
    out += " [INFO] No IP addresses are currently blocked.\n" + equals + "\n\n";
    return out;
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.IP < b.IP; });
  out += sformat(" Number of blocked IPs: %zu\n", rows.size());
  out += dashes + "\n";
  out += sformat(" %-4s | %-18s | %-20s | %-28s | %-10s | %s\n", "No.", "IP Address", "Type", "Reason", "Until",
                 "Remaining");
  out += dashes + "\n";
  int number = 0;
  for (const auto& row : rows) {
    const long long secs = std::chrono::duration_cast<std::chrono::seconds>(row.Remaining).count();
    // Widths count characters: an operator may ban any word, not only an address.
    out += sformat(" %-4d | %s | %s | %s | %-10s | %lld min %02lld sec\n", ++number, padRight(row.IP, 18).c_str(),
                   padRight(row.Type, 20).c_str(), padRight(shortenReason(row.Reason), 28).c_str(),
                   clockTime(row.BlockedUntil).c_str(), secs / 60, secs % 60);
  }
  out += equals + "\n Commands: 'ban <IP> [minutes]', 'unblock <IP>' or 'unblock all'\n" + equals + "\n\n";
  return out;
}

CommandOutcome handleBanCommand(Protection& protection, std::span<const std::string_view> w) {
  if (w.empty()) return {false, "No IP address specified. Usage: 'ban <IP> [duration in minutes]'"};
  const std::string ip(w[0]);
  const std::chrono::minutes duration = w.size() > 1 ? banMinutes(w[1]) : kDefaultBan;
  protection.bans.banIP(ip, kBanManual, "Manually blocked by administrator", duration);
  return {true, sformat("IP %s successfully blocked for %s.", ip.c_str(), formatDuration(duration).c_str())};
}

CommandOutcome unblockIP(Protection& protection, const Clock& clock, EventLog& log, std::string_view ipText) {
  const std::string ip(trimUnicodeSpace(ipText));
  if (ip.empty()) return {false, "No IP address specified. Usage: 'unblock <IP>'"};
  bool lifted = false;
  {
    auto t = protection.bans.tables().lock();
    // An expired but still stored ban counts as lifted too; the infraction history goes only with a ban.
    if (t->bannedIPs.erase(ip) > 0) {
      t->infractions.erase(ip);
      lifted = true;
    }
    t->downloadFailures.erase(ip);
  }
  {
    auto table = protection.rateLimiter.table().lock();
    const auto it = table->find(ip);
    if (it != table->end()) {
      lifted = lifted || it->second.blockedUntil > clock.monotonicNow();
      table->erase(it);
    }
  }
  protection.connections.table().lock()->erase(ip);
  if (!lifted) return {false, sformat("The IP address %s is not currently blocked.", ip.c_str())};
  log.logf("FAIL2BAN", "MANUAL: Block for IP %s removed.", ip.c_str());
  return {true, sformat("IP address %s was successfully unblocked.", ip.c_str())};
}

std::int64_t unblockAllIPs(Protection& protection, const Clock& clock, EventLog& log) {
  const SteadyTime now = clock.monotonicNow();
  std::int64_t count = 0;
  {
    auto t = protection.bans.tables().lock();
    count += std::count_if(t->bannedIPs.begin(), t->bannedIPs.end(),
                           [now](const auto& kv) { return kv.second.BannedUntil > now; });
    t->bannedIPs.clear();
    t->infractions.clear();
    t->downloadFailures.clear();
  }
  {
    auto table = protection.rateLimiter.table().lock();
    count += std::count_if(table->begin(), table->end(), [now](const auto& kv) { return kv.second.blockedUntil > now; });
    table->clear();
  }
  protection.connections.table().lock()->clear();
  log.logf("FAIL2BAN", "MANUAL: All IP blocks removed (%lld IP(s) unblocked).", static_cast<long long>(count));
  return count;
}

std::string banCommandText(Protection& protection, std::span<const std::string_view> args) {
  return framed(handleBanCommand(protection, args));
}

std::string unblockCommandText(Protection& protection, const Clock& clock, EventLog& log, const CommandArgs& args) {
  // Its words, so "alle ips" is recognised however the two words are spaced.
  std::string lowered;
  for (std::string_view word : args.words) {
    if (!lowered.empty()) lowered += ' ';
    lowered += toLowerAscii(word);
  }
  if (lowered == "all" || lowered == "alle" || lowered == "alle ips") return unblockAllCommandText(protection, clock, log);
  return framed(unblockIP(protection, clock, log, args.text));
}

std::string unblockAllCommandText(Protection& protection, const Clock& clock, EventLog& log) {
  return sformat("\n[SUCCESS] All IP blocks have been removed: %lld IP(s) unblocked.\n\n",
                 static_cast<long long>(unblockAllIPs(protection, clock, log)));
}

}  // namespace qs::protection
