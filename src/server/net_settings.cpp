#include "server/net_settings.h"

#include <sys/resource.h>

#include <charconv>

#include "core/format.h"

namespace qs::server {

namespace {
// A window's minimum beyond a mebibyte would cut ordinary slow links.
constexpr std::uint64_t kMaxTransferMinBytes = 1 << 20;
}  // namespace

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
  const std::string minBytes(trimSpace(env("QS_TRANSFER_MIN_BYTES")));
  if (!minBytes.empty()) {
    std::uint64_t bytes = 0;
    const auto [end, err] = std::from_chars(minBytes.data(), minBytes.data() + minBytes.size(), bytes);
    if (err == std::errc{} && end == minBytes.data() + minBytes.size() && bytes > 0 && bytes <= kMaxTransferMinBytes) {
      s.transferMinBytes = bytes;
    } else {
      s.warnings.push_back("QS_TRANSFER_MIN_BYTES '" + minBytes + "' is not a number of bytes from 1 to " +
                           std::to_string(kMaxTransferMinBytes) + "; using " + std::to_string(s.transferMinBytes));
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
