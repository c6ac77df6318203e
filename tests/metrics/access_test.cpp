#include <gtest/gtest.h>

#include "metrics/access.h"

namespace qs::metrics {
namespace {

TEST(MetricsAccess, BearerTokenMustMatchWhole) {
  struct Case {
    const char* header;
    bool admitted;
  };
  for (const Case& c : {Case{"Bearer s3cret", true}, Case{"bearer s3cret", true}, Case{"Bearer  s3cret ", true},
                        Case{"Bearer s3cre", false}, Case{"Bearer s3cret!", false}, Case{"Bearer S3CRET", false},
                        Case{"Basic s3cret", false}, Case{"s3cret", false}, Case{"Bearer ", false}, Case{"", false}}) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(bearerMatches(c.header, "s3cret"), c.admitted);
  }
  EXPECT_FALSE(bearerMatches("Bearer ", ""));  // an empty expected token admits nobody
}

TEST(MetricsAccess, ConstantTimeEqualsComparesWholeStrings) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abd", "abc"));
  EXPECT_FALSE(constantTimeEquals("ab", "abc"));
  EXPECT_FALSE(constantTimeEquals("abcd", "abc"));
  EXPECT_FALSE(constantTimeEquals(std::string_view("ab\0", 3), "ab"));
}

TEST(MetricsAccess, ListenAddressTakesHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
  };
  for (const Case& c : {Case{"127.0.0.1:9464", "127.0.0.1", "9464"}, Case{"[::1]:9464", "::1", "9464"},
                        Case{"localhost:1", "localhost", "1"}, Case{"0.0.0.0:65535", "0.0.0.0", "65535"},
                        Case{"127.0.0.1", nullptr, ""}, Case{"127.0.0.1:0", nullptr, ""},
                        Case{"127.0.0.1:65536", nullptr, ""}, Case{"127.0.0.1:9x", nullptr, ""},
                        Case{"::1:9464", nullptr, ""}, Case{"example.org:9464", nullptr, ""},
                        Case{"[::1]9464", nullptr, ""}}) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.host != nullptr);
    if (!parsed) {
      EXPECT_TRUE(parsed.error().message().starts_with("QS_METRICS_ADDR: "));
      continue;
    }
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(MetricsAccess, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "192.0.2.7", "2001:db8::1", "128.0.0.1", "::ffff:127.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace qs::metrics
