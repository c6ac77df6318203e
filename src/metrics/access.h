#pragma once
// Who may scrape: the listen address's rules and the bearer token's check.
#include <string>
#include <string_view>

#include "core/result.h"

namespace qs::metrics {

struct ListenAddress {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port": the host must be an IP address or "localhost", the port 1 to 65535. Errors:
// std::errc::invalid_argument, with a message naming the setting and the fault.
Result<ListenAddress> parseListenAddress(std::string_view text);
// 127.0.0.0/8, ::1, localhost.
bool isLoopbackHost(std::string_view host);

// Whether an Authorization header value carries expected as its bearer token. The comparison takes the same
// time wherever the first difference lies, so a remote guesser learns nothing from the answer's timing.
bool bearerMatches(std::string_view authorization, std::string_view expected);
// The two strings are equal; time depends only on expected's length.
bool constantTimeEquals(std::string_view presented, std::string_view expected);

}  // namespace qs::metrics
