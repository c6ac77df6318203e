#pragma once
// The link a sender hands on: the server's base address, then "#" and the secret in base64url.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ece/layout.h"

namespace qs::ece {

// base64url without padding, and back (nothing for a foreign character or a lone trailing one).
std::string base64Url(std::span<const std::uint8_t> bytes);
std::optional<std::string> decodeBase64Url(std::string_view text);

struct Link {
  std::string base;  // "http://host:port/", always ending in "/"
  Secret secret{};
};

// "<base>#<secret>", the base given a trailing "/" when it lacks one.
std::string formatLink(std::string_view base, const Secret& secret);
// The base must be an http:// or https:// address with a host; the fragment exactly 16 bytes of base64url.
Result<Link> parseLink(std::string_view text);

}  // namespace qs::ece
