#include <gtest/gtest.h>

#include "http/http.h"
#include "http/address.h"

namespace qs::http {
namespace {

TEST(Request, QueryValuesAreDecodedAndTheFirstWins) {
  Request r;
  r.rawQuery = "token=a%20b+c&token=second&preview=1&empty=&bad=%zz&x";
  EXPECT_EQ(r.queryValue("token"), "a b c");
  EXPECT_EQ(r.queryValue("preview"), "1");
  EXPECT_EQ(r.queryValue("empty"), "");
  EXPECT_EQ(r.queryValue("bad"), "");
  EXPECT_EQ(r.queryValue("missing"), "");
}

TEST(Request, HeaderNamesMatchWithoutRegardToCase) {
  Request r;
  r.headers = {{"X-Forwarded-For", "203.0.113.7"}, {"x-forwarded-for", "later"}};
  ASSERT_NE(r.header("x-FORWARDED-for"), nullptr);
  EXPECT_EQ(*r.header("x-FORWARDED-for"), "203.0.113.7");
  EXPECT_EQ(r.header("X-Real-IP"), nullptr);
}

TEST(Address, HostPartAndLoopback) {
  EXPECT_EQ(hostOf("127.0.0.1:8080"), "127.0.0.1");
  EXPECT_EQ(hostOf("[fe80::1]:443"), "fe80::1");
  EXPECT_EQ(hostOf("[::1]:1"), "::1");
  EXPECT_EQ(hostOf("noport"), "noport");
  EXPECT_EQ(hostOf("::1"), "::1");
  EXPECT_TRUE(isLoopback("127.0.0.1"));
  EXPECT_TRUE(isLoopback("127.5.6.7"));
  EXPECT_TRUE(isLoopback("::1"));
  EXPECT_FALSE(isLoopback("192.0.2.1"));
  EXPECT_FALSE(isLoopback("not an address"));
}

TEST(TextError, PlainTextWithNosniffAndLineFeed) {
  const TextAnswer a = textError(409, "Upload failed. Please try again.");
  EXPECT_EQ(a.head.status, 409);
  EXPECT_EQ(a.body, "Upload failed. Please try again.\n");
  ASSERT_EQ(a.head.headers.size(), 2u);
  EXPECT_EQ(a.head.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_EQ(a.head.headers[1].value, "nosniff");
}

}  // namespace
}  // namespace qs::http
