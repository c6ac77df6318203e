#pragma once
// Who a request comes from when it passed through reverse proxies: the trusted proxy list and the walk over
// X-Forwarded-For.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace qs::http {

// An IP address as bytes. An IPv4-mapped IPv6 address is its IPv4 address: the same client either way.
struct IpAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // A plain IPv4 or IPv6 address; an IPv6 scope ("fe80::1%eth0") is not accepted.
  static std::optional<IpAddress> parse(std::string_view text);
  // The usual text form: dotted IPv4, compressed IPv6.
  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Addresses and CIDR ranges of both families whose forwarding headers are believed.
class TrustedProxies {
 public:
  // 127.0.0.0/8 and ::1: a reverse proxy on the same host.
  static TrustedProxies loopback();
  struct Parsed;
  // A comma-separated list of addresses and ranges ("10.0.0.5, 192.168.0.0/16, 2001:db8::/32"); "none" for an
  // empty list. Elements that are neither are left out and named in `rejected`.
  static Parsed parse(std::string_view list);

  bool contains(const IpAddress& address) const;
  bool contains(std::string_view host) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    IpAddress base;
    int prefix = 0;  // bits
  };
  std::vector<Range> ranges_;
};

struct TrustedProxies::Parsed {
  TrustedProxies proxies;
  std::vector<std::string> rejected;
};

// The client of a request that came from `peer`. Only a trusted peer's forwarding headers count: every
// X-Forwarded-For line joined into one list, walked from the right past the trusted proxies; the first other
// address is the client, and when all are trusted, the left-most. An element that is not an address ends the
// walk: the client is then the last trusted proxy passed, or the peer itself. Without X-Forwarded-For, a
// non-empty X-Real-IP that is an address. A forwarded address is returned in its usual text form, the peer as
// it stands; a forwarded value that is not an address is never returned.
std::string forwardedClient(std::string_view peer, const std::vector<Header>& headers, const TrustedProxies& trusted);

}  // namespace qs::http
