// The client behind trusted proxies: the proxy list as an operator writes it, and the walk over X-Forwarded-For.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/forwarded.h"

namespace qs::testing {
namespace {

using ::testing::ElementsAre;

TEST(TrustedProxies, AddressesAndRangesOfBothFamiliesAreComparedAsAddresses) {
  const auto parsed = http::TrustedProxies::parse(
      " 10.0.0.5, 192.168.0.0/16,,2001:db8::/32, ::ffff:172.16.0.0/108, fe80::1, 127.0.0.1/33, 10.0.0.0/x, host, "
      "1.2.3.4/, 0.0.0.0/0x");
  EXPECT_THAT(parsed.rejected, ElementsAre("127.0.0.1/33", "10.0.0.0/x", "host", "1.2.3.4/", "0.0.0.0/0x"));
  const auto& t = parsed.proxies;
  struct Case {
    const char* host;
    bool trusted;
  };
  const Case cases[] = {
      {"10.0.0.5", true},          {"::ffff:10.0.0.5", true},   {"10.0.0.6", false},
      {"192.168.255.1", true},     {"192.169.0.1", false},      {"2001:db8:0:0::7", true},
      {"2001:DB8::1", true},       {"2001:db9::1", false},      {"172.16.3.4", true},
      {"172.32.0.1", false},       {"FE80:0::1", true},         {"fe80::2", false},
      {"127.0.0.1", false},        {"", false},                 {"10.0.0.5:80", false},
      {"010.000.000.005", false},
  };
  for (const Case& c : cases) EXPECT_EQ(t.contains(c.host), c.trusted) << c.host;

  EXPECT_TRUE(http::TrustedProxies::parse("none").proxies.empty());
  EXPECT_TRUE(http::TrustedProxies::parse("0.0.0.0/0").proxies.contains("203.0.113.1"));
  EXPECT_FALSE(http::TrustedProxies::parse("0.0.0.0/0").proxies.contains("2001:db8::1"));
  const auto loopback = http::TrustedProxies::loopback();
  for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopback.contains(host));
  for (const char* host : {"128.0.0.1", "::2", "0.0.0.0"}) EXPECT_FALSE(loopback.contains(host));
}

TEST(ForwardedClient, TheWalkFromTheRightStopsAtTheFirstUntrustedAddressOrAtAValueThatIsNone) {
  const auto trusted = http::TrustedProxies::parse("127.0.0.0/8, ::1, 10.0.0.0/8, 2001:db8::/32").proxies;
  struct Case {
    const char* peer;
    std::vector<http::Header> headers;
    const char* client;
  };
  const Case cases[] = {
      // A client's own X-Forwarded-For is extended by the proxy: the forged element is left of the real one.
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 198.51.100.2"}}, "198.51.100.2"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.2, 10.0.0.3, 10.1.2.3"}}, "198.51.100.2"},
      // Lines of their own from several proxies form one list, in order; names match in any case.
      {"10.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}, {"x-forwarded-for", "198.51.100.2, 10.0.0.9"}},
       "198.51.100.2"},
      {"::1", {{"X-Forwarded-For", "2001:db8::5, ::ffff:198.51.100.2, 2001:db8::9"}}, "198.51.100.2"},
      {"::ffff:127.0.0.1", {{"X-Forwarded-For", "2001:DB8:1::1, 2001:0db9::0001"}}, "2001:db9::1"},
      // Ports as some proxies write them.
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.2:5123, [2001:db8::1]:443"}}, "198.51.100.2"},
      // An element that is no address ends the walk: the client is the last trusted proxy passed, else the peer.
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.2, unknown"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7 FAKE [ADMIN]"}}, "127.0.0.1"},
      {"::ffff:127.0.0.1", {{"X-Forwarded-For", "203.0.113.7 FAKE"}}, "::ffff:127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.2, unknown, 10.0.0.3, 10.1.2.3"}}, "10.0.0.3"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.2, ::ffff:10.0.0.3, 1.2.3.4.5"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.3:80, [not-an-address]:443"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "unknown, 198.51.100.2, 10.0.0.3"}}, "198.51.100.2"},
      {"127.0.0.1", {{"X-Forwarded-For", "unknown, 10.0.0.7, 10.0.0.3"}}, "10.0.0.7"},
      {"10.0.0.1", {{"X-Forwarded-For", "198.51.100.2"}, {"X-Forwarded-For", "fe80::1%eth0"}}, "10.0.0.1"},
      // Everything trusted: the left-most element. Empty elements mean nothing.
      {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.7, 127.0.0.1"}}, "10.0.0.7"},
      {"127.0.0.1", {{"X-Forwarded-For", " , 198.51.100.2,, "}}, "198.51.100.2"},
      {"127.0.0.1", {{"X-Forwarded-For", " , "}}, "127.0.0.1"},
      // X-Real-IP only without X-Forwarded-For.
      {"127.0.0.1", {{"X-Real-IP", " 198.51.100.9 "}}, "198.51.100.9"},
      {"127.0.0.1", {{"X-Forwarded-For", ""}, {"X-Real-IP", "198.51.100.9"}}, "198.51.100.9"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.2"}, {"X-Real-IP", "198.51.100.9"}}, "198.51.100.2"},
      {"127.0.0.1", {{"X-Real-IP", "198.51.100.9:4431"}}, "198.51.100.9"},
      {"127.0.0.1", {{"X-Real-IP", "203.0.113.7 FAKE [ADMIN]"}}, "127.0.0.1"},
      {"127.0.0.1", {}, "127.0.0.1"},
      // From an untrusted peer nothing in the headers counts.
      {"198.51.100.4", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-IP", "203.0.113.8"}}, "198.51.100.4"},
      {"2001:db9::4", {{"X-Forwarded-For", "203.0.113.7"}}, "2001:db9::4"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(http::forwardedClient(c.peer, c.headers, trusted), c.client)
        << c.peer << " " << (c.headers.empty() ? "" : c.headers[0].value);
}

}  // namespace
}  // namespace qs::testing
