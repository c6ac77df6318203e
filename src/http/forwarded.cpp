#include "http/forwarded.h"

#include <arpa/inet.h>

#include <charconv>

#include "core/format.h"
#include "http/address.h"
#include "core/json_text.h"

namespace qs::http {

namespace {

// Bytes 0-9 zero, 10-11 0xff: an IPv4 address in IPv6 clothing.
bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, int bits) {
  if (a.v4 != b.v4) return false;
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
  return (a.bytes[i] & mask) == (b.bytes[i] & mask);
}

// A forwarded element as an address: plain, or with a port as some proxies write it ("192.0.2.1:5060",
// "[2001:db8::1]:443").
std::optional<IpAddress> elementAddress(std::string_view element) {
  if (auto a = IpAddress::parse(element)) return a;
  if (const auto host = splitHost(element)) return IpAddress::parse(*host);
  return std::nullopt;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  std::array<std::uint8_t, 16> six{};
  if (::inet_pton(AF_INET6, s.c_str(), six.data()) != 1) return std::nullopt;
  if (isV4Mapped(six)) {
    a.v4 = true;
    std::copy(six.begin() + 12, six.end(), a.bytes.begin());
  } else {
    a.bytes = six;
  }
  return a;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), out, sizeof out);
  return out;
}

TrustedProxies TrustedProxies::loopback() {
  TrustedProxies t;
  t.ranges_.push_back({*IpAddress::parse("127.0.0.0"), 8});
  t.ranges_.push_back({*IpAddress::parse("::1"), 128});
  return t;
}

TrustedProxies::Parsed TrustedProxies::parse(std::string_view list) {
  Parsed out;
  if (trimSpace(list) == "none") return out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view element = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (element.empty()) continue;
    const auto slash = element.find('/');
    const auto base = IpAddress::parse(element.substr(0, slash));
    int prefix = -1;
    if (base && slash == std::string_view::npos) {
      prefix = base->v4 ? 32 : 128;
    } else if (base) {
      const std::string_view bits = element.substr(slash + 1);
      int value = -1;
      const auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
      // An IPv4-mapped range ("::ffff:10.0.0.0/104") counts its prefix in IPv6 bits.
      const bool mapped = base->v4 && element.find(':') != std::string_view::npos;
      if (mapped) value -= 96;
      if (err == std::errc{} && end == bits.data() + bits.size() && !bits.empty() && value >= 0 &&
          value <= (base->v4 ? 32 : 128))
        prefix = value;
    }
    if (prefix < 0) {
      out.rejected.emplace_back(element);
      continue;
    }
    out.proxies.ranges_.push_back({*base, prefix});
  }
  return out;
}

bool TrustedProxies::contains(const IpAddress& address) const {
  for (const Range& r : ranges_)
    if (samePrefix(r.base, address, r.prefix)) return true;
  return false;
}

bool TrustedProxies::contains(std::string_view host) const {
  const auto a = IpAddress::parse(host);
  return a && contains(*a);
}

std::string forwardedClient(std::string_view peer, const std::vector<Header>& headers, const TrustedProxies& trusted) {
  if (!trusted.contains(peer)) return std::string(peer);
  // Every line of the header in order: some proxies add a line of their own instead of extending the last.
  std::vector<std::string_view> elements;
  bool forwarded = false;
  for (const Header& h : headers) {
    if (!keyEquals(h.name, "X-Forwarded-For") || trimSpace(h.value).empty()) continue;
    forwarded = true;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view element = trimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Empty list elements are allowed in a header list and mean nothing.
      if (!element.empty()) elements.push_back(element);
    }
  }
  // A value that is not an address names no client: whoever wrote it is answerable for it, so the request
  // stays with the trusted proxy that passed it on. Were it taken as it stands, every made-up value would be
  // a client of its own, with rate limits and bans of its own, and would reach the log as an address.
  if (!forwarded) {
    for (const Header& h : headers) {
      if (!keyEquals(h.name, "X-Real-IP")) continue;
      if (const std::string_view real = trimSpace(h.value); !real.empty())
        if (const auto a = elementAddress(real)) return a->text();
      break;
    }
    return std::string(peer);
  }
  // Only the right-most elements were written by proxies we trust; anything left of the first element that is
  // not one of them came from the client and may be forged.
  std::string client(peer);  // the peer, then each address the walk reaches; the walk stops at the client
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    const auto a = elementAddress(*it);
    if (!a) break;
    client = a->text();
    if (!trusted.contains(*a)) break;
  }
  return client;
}

}  // namespace qs::http
