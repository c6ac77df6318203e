#pragma once
// The abuse-protection tables and the operations every refusal path uses. All state lives in memory only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.h"
#include "http/forwarded.h"
#include "http/server.h"

namespace qs {
class Clock;
class ConfigStore;
class EventLog;
struct Config;
}  // namespace qs

namespace qs::protection {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using BanType = std::string;

inline const BanType kBanScanner = "Fail2Ban (Scanner)";
inline const BanType kBanDownloadLimit = "Download-Limit (404)";
inline const BanType kBanManual = "Manual (Admin)";

struct BannedEntry {
  std::string IP;
  BanType Type;
  std::string Reason;
  SteadyTime BannedUntil{};      // the ban holds up to and including this reading of the monotonic clock
  WallTime BannedAt{};           // wall-clock time of the ban, for display
  std::int64_t Infractions = 0;
  WallTime BannedUntilWall{};    // wall-clock end of the ban, for display only
};

// bannedIPs, infractions and downloadFailures share one lock, so the event that triggers a ban and the
// ban itself are recorded in one critical section.
struct BanTables {
  std::unordered_map<std::string, BannedEntry> bannedIPs;
  std::unordered_map<std::string, std::vector<SteadyTime>> infractions;
  std::unordered_map<std::string, std::vector<SteadyTime>> downloadFailures;
};

struct IPRateLimit {
  std::vector<SteadyTime> timestamps;
  SteadyTime blockedUntil{};  // the zero reading while never blocked
};
using RateTable = std::unordered_map<std::string, IPRateLimit>;
using ConnTable = std::unordered_map<std::string, std::int64_t>;

// "IP blocked [%s]: %s. Please wait %s." for a refused client.
std::string banNotice(const BannedEntry& entry, SteadyTime now);
// Whether an answer's text is such a notice: the upload route answers a ban and a rate limit both with 429, and
// only the notice's own form tells them apart afterwards.
bool isBanNotice(std::string_view text);

// The protection limits in force, with every setting that is zero or negative replaced by its default.
struct Fail2BanSettings {
  bool enabled = true;
  std::int64_t threshold = 5;
  std::chrono::seconds window{60};
  std::chrono::minutes banLength{30};
};
struct RateLimitSettings {
  std::int64_t maxRequests = 3;
  std::chrono::seconds window{60};
  std::chrono::minutes blockLength{5};
};
struct DownloadFailSettings {
  std::int64_t maxAttempts = 10;
  std::chrono::seconds window{60};
  std::chrono::minutes blockLength{5};
};
Fail2BanSettings fail2BanSettings(const Config& config);
RateLimitSettings rateLimitSettings(const Config& config);
DownloadFailSettings downloadFailSettings(const Config& config);

// Drops the times that have left the window ending at now (a time exactly one window old is out).
void pruneWindow(std::vector<SteadyTime>& times, SteadyTime now, std::chrono::seconds window);

// The ban list (bannedIPs). Thread-safe; takes the ban lock.
class BanList {
 public:
  BanList(const Clock& clock, EventLog& log);
  // A live ban of ip, or nothing; an expired entry met here is removed.
  std::optional<BannedEntry> isIPBanned(const std::string& ip);
  // Stores a manual ban replacing any entry, and logs the FAIL2BAN line.
  void banIP(const std::string& ip, const BanType& type, const std::string& reason, std::chrono::nanoseconds duration);
  Guarded<BanTables>& tables() { return tables_; }
  // Taken while the tables' lock is held and kept until the ban's line is written after that lock is gone:
  // the lines come in the order the bans were made, and nobody waits for the log under the tables' lock.
  std::unique_lock<std::mutex> banLineOrder() { return std::unique_lock(banLineMutex_); }
  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  EventLog& log_;
  Guarded<BanTables> tables_;
  std::mutex banLineMutex_;  // after the tables' lock
};

// Counts handshake and connection infractions per address; bans at the configured threshold.
class InfractionCounter {
 public:
  InfractionCounter(BanList& bans, const ConfigStore& config, const Clock& clock, EventLog& log);
  void recordInfraction(const std::string& ip, const std::string& reason);

 private:
  BanList& bans_;
  const ConfigStore& config_;
  const Clock& clock_;
  EventLog& log_;
};

// Counts download requests for unknown tokens per address; bans at the configured maximum.
class DownloadFailureLimiter {
 public:
  DownloadFailureLimiter(BanList& bans, const ConfigStore& config, const Clock& clock, EventLog& log);
  void recordDownloadFailure(const std::string& ip);

 private:
  BanList& bans_;
  const ConfigStore& config_;
  const Clock& clock_;
  EventLog& log_;
};

// Upload requests per address in a sliding window, then a block. Consults the ban list first.
class RateLimiter {
 public:
  struct Decision {
    bool allowed = true;
    std::string message;  // empty when allowed
  };
  RateLimiter(BanList& bans, const ConfigStore& config, const Clock& clock);
  Decision checkRateLimit(const std::string& ip);
  Guarded<RateTable>& table() { return table_; }

 private:
  BanList& bans_;
  const ConfigStore& config_;
  const Clock& clock_;
  Guarded<RateTable> table_;
};

// At most 15 open connections per address across all listeners; banned addresses are closed at accept.
class ConnectionGuard {
 public:
  static constexpr std::int64_t kMaxConnectionsPerIP = 15;
  // spawn runs a job on another task (the over-cap infraction is recorded there, never in the accept path).
  using Spawn = std::function<void(std::function<void()>)>;
  ConnectionGuard(BanList& bans, InfractionCounter& infractions, Spawn spawn);
  bool trackConnOpen(const std::string& ip);
  void trackConnClose(const std::string& ip);
  // The accept-path hook: a ticket that uncounts exactly once, or nothing to close the socket unread. A trusted
  // proxy carries many clients on its connections: it is neither capped nor checked for a ban here (the rules
  // of the HTTP level apply to the clients it forwards for).
  http::Admission admission(http::TrustedProxies trusted = {});
  Guarded<ConnTable>& table() { return table_; }

 private:
  BanList& bans_;
  InfractionCounter& infractions_;
  Spawn spawn_;
  Guarded<ConnTable> table_;
};

// Turns failed TLS handshakes into classified infractions and TLS-WARN lines.
class TlsErrorFilter {
 public:
  TlsErrorFilter(BanList& bans, InfractionCounter& infractions, EventLog& log);
  // One reason of the five for a failure's class.
  static std::string reasonFor(http::HandshakeErrc kind);
  // A failure as the HTTPS server reports it: counted against its host, and warned about unless the host is
  // banned. Thread-safe; takes the ban lock.
  void handleHandshakeFailure(const http::HandshakeFailure& failure);

 private:
  BanList& bans_;
  InfractionCounter& infractions_;
  EventLog& log_;
};

// Every protection table of the process, built once at start (and fresh in each test).
struct Protection {
  Protection(const ConfigStore& config, const Clock& clock, EventLog& log, ConnectionGuard::Spawn spawn)
      : bans(clock, log), infractions(bans, config, clock, log), downloadFailures(bans, config, clock, log),
        rateLimiter(bans, config, clock), connections(bans, infractions, std::move(spawn)),
        tlsFilter(bans, infractions, log) {}
  BanList bans;
  InfractionCounter infractions;
  DownloadFailureLimiter downloadFailures;
  RateLimiter rateLimiter;
  ConnectionGuard connections;
  TlsErrorFilter tlsFilter;
};

}  // namespace qs::protection
