#include "core/format.h"
#include "protection/protection.h"

namespace qs::protection {

ConnectionGuard::ConnectionGuard(BanList& bans, InfractionCounter& infractions, Spawn spawn)
    : bans_(bans), infractions_(infractions), spawn_(std::move(spawn)) {}

bool ConnectionGuard::trackConnOpen(const std::string& ip) {
  // Banned addresses are refused without a trace: no count, no infraction, no log line.
  if (bans_.isIPBanned(ip)) return false;
  std::int64_t open = 0;
  {
    auto table = table_.lock();
    std::int64_t& n = (*table)[ip];
    if (n < kMaxConnectionsPerIP) {
      ++n;
      return true;
    }
    open = n;
  }
  // Recorded on another task and after the count lock is gone: the accept path never waits for the ban
  // lock, and the connection-count lock is never held together with it.
  std::string reason = sformat("Connection limit exceeded (%lld concurrent sockets)", static_cast<long long>(open));
  spawn_([&infractions = infractions_, ip, reason = std::move(reason)] { infractions.recordInfraction(ip, reason); });
  return false;
}

void ConnectionGuard::trackConnClose(const std::string& ip) {
  auto table = table_.lock();
  const auto it = table->find(ip);
  if (it == table->end()) return;  // the count was reset by an unblock while the connection was open
  if (it->second > 1) {
    --it->second;
  } else {
    table->erase(it);
  }
}

http::Admission ConnectionGuard::admission(http::TrustedProxies trusted) {
  return [this, trusted = std::move(trusted)](const std::string& host) -> std::optional<http::ConnectionTicket> {
    if (!trusted.empty() && trusted.contains(host)) return http::ConnectionTicket{};
    if (!trackConnOpen(host)) return std::nullopt;
    return http::ConnectionTicket([this, host] { trackConnClose(host); });
  };
}

}  // namespace qs::protection
