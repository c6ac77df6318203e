#include "server/net_settings.h"

#include <sys/resource.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "core/format.h"

namespace qs::server {

namespace {
// Up to a day: the 4-hour request and answer deadlines are the outer bounds anyway.
constexpr std::uint64_t kMaxTransferIdleSeconds = 86400;
// A window's minimum beyond a mebibyte would cut ordinary slow links.
constexpr std::uint64_t kMaxTransferMinBytes = 1 << 20;
// Each upload in progress costs a line of state and a partial file, never a connection: a million is plenty.
constexpr std::uint64_t kMaxTusUploads = 1'000'000;

// The whole number text spells, when it is one from 1 to max.
std::optional<std::uint64_t> countUpTo(std::string_view text, std::uint64_t max) {
  std::uint64_t n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc{} || end != text.data() + text.size() || n == 0 || n > max) return std::nullopt;
  return n;
}
}  // namespace

NetSettings NetSettings::fromEnvironment(const std::function<std::string(const char*)>& env) {
  NetSettings s;
  const std::string idle(trimSpace(env("QS_TRANSFER_IDLE_TIMEOUT")));
  if (!idle.empty()) {
    if (const auto seconds = countUpTo(idle, kMaxTransferIdleSeconds)) {
      s.transferIdleTimeout = std::chrono::seconds(*seconds);
    } else {
      s.warnings.push_back("QS_TRANSFER_IDLE_TIMEOUT '" + idle + "' is not a number of seconds from 1 to " +
                           std::to_string(kMaxTransferIdleSeconds) + "; using " +
                           std::to_string(s.transferIdleTimeout.count()));
    }
  }
  const std::string minBytes(trimSpace(env("QS_TRANSFER_MIN_BYTES")));
  if (!minBytes.empty()) {
    if (const auto bytes = countUpTo(minBytes, kMaxTransferMinBytes)) {
      s.transferMinBytes = *bytes;
    } else {
      s.warnings.push_back("QS_TRANSFER_MIN_BYTES '" + minBytes + "' is not a number of bytes from 1 to " +
                           std::to_string(kMaxTransferMinBytes) + "; using " + std::to_string(s.transferMinBytes));
    }
  }
  const auto bound = [&](const char* name, std::size_t& value) {
    const std::string text(trimSpace(env(name)));
    if (text.empty()) return;
    if (const auto n = countUpTo(text, kMaxTusUploads)) {
      value = static_cast<std::size_t>(*n);
    } else {
      s.warnings.push_back(std::string(name) + " '" + text + "' is not a number from 1 to " +
                           std::to_string(kMaxTusUploads) + "; using " + std::to_string(value));
    }
  };
  bound("QS_TUS_MAX_PER_ADDRESS", s.tusMaxPerAddress);
  bound("QS_TUS_MAX_UPLOADS", s.tusMaxUploads);
  const std::string web(trimSpace(env("QS_WEB_CLIENT")));
  if (web == "on") {
    s.webClient = true;
  } else if (!web.empty() && web != "off") {
    s.warnings.push_back("QS_WEB_CLIENT '" + web + "' is neither on nor off; using off");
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
