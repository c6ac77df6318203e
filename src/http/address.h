#pragma once
// Peer addresses as texts: the exact keys of the protection tables.
#include <optional>
#include <string>
#include <string_view>

namespace qs::http {

// The host of "host:port" or "[v6host]:port"; nothing when the text does not split that way (no port, stray or
// unbalanced brackets, an unbracketed host with colons).
std::optional<std::string_view> splitHost(std::string_view hostPort);
// The host part of "host:port" without IPv6 brackets; the whole text when it cannot be split.
std::string hostOf(std::string_view address);
bool isLoopback(std::string_view host);

}  // namespace qs::http
