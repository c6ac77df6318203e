#include "acme/host_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace qs::acme {

std::string normalizeHostName(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string hostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return normalizeHostName(close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1));
  }
  const auto colon = host.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, not host:port.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return normalizeHostName(host);
}

namespace {

bool isIpLiteral(const std::string& name) {
  std::array<unsigned char, 16> buf{};
  std::string bare = name;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return inet_pton(AF_INET, bare.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, bare.c_str(), buf.data()) == 1;
}

// Letters, digits and inner hyphens, 1 to 63 characters a label, 253 in all.
bool isHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string whyNotPubliclyIssuable(std::string_view domain) {
  const std::string name = normalizeHostName(domain);
  if (isIpLiteral(name)) return "an IP address, not a domain name";
  if (!isHostName(name)) return "not a valid domain name";
  if (name.find('.') == std::string::npos) return name == "localhost" ? "a local name" : "a name without a dot";
  static constexpr std::string_view kReserved[] = {"test", "example", "invalid", "local", "localhost"};
  const std::string_view tld = std::string_view(name).substr(name.rfind('.') + 1);
  for (std::string_view r : kReserved)
    if (tld == r) return "a reserved name (." + std::string(r) + ")";
  return {};
}

}  // namespace qs::acme
