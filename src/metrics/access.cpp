#include "metrics/access.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdint>

namespace qs::metrics {

namespace {

Error invalid(std::string why) {
  return Error{std::make_error_code(std::errc::invalid_argument), "QS_METRICS_ADDR: " + std::move(why)};
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view text) {
  ListenAddress a;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return invalid("expected [address]:port, got \"" + std::string(text) + "\"");
    a.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon)
      return invalid("expected host:port, got \"" + std::string(text) + "\"");
    a.host = std::string(text.substr(0, colon));
    rest = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (rest.empty() || ec != std::errc{} || ptr != rest.data() + rest.size() || port == 0 || port > 65535)
    return invalid("port must be 1 to 65535, got \"" + std::string(rest) + "\"");
  in6_addr v6{};
  in_addr v4{};
  if (a.host != "localhost" && ::inet_pton(AF_INET, a.host.c_str(), &v4) != 1 &&
      ::inet_pton(AF_INET6, a.host.c_str(), &v6) != 1)
    return invalid("host must be an IP address or localhost, got \"" + a.host + "\"");
  a.port = std::string(rest);
  return a;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool constantTimeEquals(std::string_view presented, std::string_view expected) {
  // Every byte of expected is compared, whatever presented's length, and no branch depends on the bytes.
  volatile unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = diff | (p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

bool bearerMatches(std::string_view authorization, std::string_view expected) {
  constexpr std::string_view kScheme = "bearer ";
  if (expected.empty() || authorization.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return constantTimeEquals(token, expected);
}

}  // namespace qs::metrics
