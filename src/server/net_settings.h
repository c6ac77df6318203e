#pragma once
// Settings of the network side read from the environment at start, and the process's descriptor limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/forwarded.h"

namespace qs::server {

struct NetSettings {
  // QS_TRANSFER_IDLE_TIMEOUT: the longest a request body may deliver no byte, or a client accept none of an
  // answer, before the exchange ends.
  std::chrono::seconds transferIdleTimeout{60};
  // QS_TRANSFER_MIN_BYTES: a window of QS_TRANSFER_IDLE_TIMEOUT in which fewer bytes than this moved counts as
  // standing still, so a sender or reader that trickles a byte now and then is ended too.
  std::uint64_t transferMinBytes = 1024;
  // QS_TRUSTED_PROXIES: whose forwarding headers name the client, and whose connections are not capped.
  http::TrustedProxies trustedProxies = http::TrustedProxies::loopback();
  // QS_TUS_MAX_PER_ADDRESS, QS_TUS_MAX_UPLOADS: resumable uploads in progress at once from one client address,
  // and on the server.
  std::size_t tusMaxPerAddress = 10;
  std::size_t tusMaxUploads = 1000;
  // QS_WEB_CLIENT: whether "/" serves the browser client (its files under "/app/").
  bool webClient = false;
  // Texts of the WARN lines for values that were not taken.
  std::vector<std::string> warnings;

  static NetSettings fromEnvironment(const std::function<std::string(const char*)>& env);
};

// Below this many open files a busy server runs out: every connection holds one, an upload or download two.
inline constexpr std::uint64_t kLowOpenFileLimit = 16384;

// Raises the soft limit of open files to the hard limit; returns the limit now in force.
std::uint64_t raiseOpenFileLimit();

}  // namespace qs::server
