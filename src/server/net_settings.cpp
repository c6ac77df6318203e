#include "server/net_settings.h"

#include <sys/resource.h>

#include <charconv>

#include "core/format.h"

namespace qs::server {

NetSettings NetSettings::fromEnvironment(const std::function<std::string(const char*)>& env) {
  NetSettings s;
  const std::string idle(trimSpace(env("QS_TRANSFER_IDLE_TIMEOUT")));
  if (!idle.empty()) {
    long long seconds = 0;
    const auto [end, err] = std::from_chars(idle.data(), idle.data() + idle.size(), seconds);
    // Up to a day: the 4-hour request and answer deadlines are the outer bounds anyway.
    if (err == std::errc{} && end == idle.data() + idle.size() && seconds > 0 && seconds <= 86400) {
      s.transferIdleTimeout = std::chrono::seconds(seconds);
    } else {
      s.warnings.push_back("QS_TRANSFER_IDLE_TIMEOUT '" + idle +
                           "' is not a number of seconds from 1 to 86400; using " +
                           std::to_string(s.transferIdleTimeout.count()));
    }
  }
  const std::string proxies = env("QS_TRUSTED_PROXIES");
  if (!trimSpace(proxies).empty()) {
    auto parsed = http::TrustedProxies::parse(proxies);
    s.trustedProxies = std::move(parsed.proxies);
    for (const std::string& bad : parsed.rejected)
      s.warnings.push_back("QS_TRUSTED_PROXIES: '" + bad + "' is neither an address nor a CIDR range; left out");
  }
  return s;
}

std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace qs::server
