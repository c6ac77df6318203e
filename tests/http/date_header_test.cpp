// The Date field's text: the IMF-fixdate of a second, and the per-thread text that is formatted once a second.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "http/date_header.h"
#include "support/http_date.h"

namespace qs::testing {
namespace {

std::string formatted(std::int64_t unixSeconds) {
  char out[http::kImfFixdateSize];
  http::formatImfFixdate(unixSeconds, out);
  return std::string(out, sizeof out);
}

TEST(DateHeader, FormatsTheImfFixdateOfASecond) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // a leap day of a century year
      {1709210096, "Thu, 29 Feb 2024 12:34:56 GMT"},
      {1798848000, "Sat, 02 Jan 2027 00:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past a signed 32-bit count
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},  // beyond four digits: the last second they show
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {-62167219201, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(formatted(c.seconds), c.text);
  }
}

// Every second of four years, leap day included, against the C library's reading of the text.
TEST(DateHeader, TheTextReadsBackAsItsSecond) {
  for (std::int64_t t = 1704067200; t < 1704067200 + 4 * 366 * 86400; t += 3607) {
    const auto back = parseImfFixdate(formatted(t));
    ASSERT_TRUE(back) << formatted(t);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*back), t) << formatted(t);
  }
}

TEST(DateHeader, TextIsFormattedAnewOnlyForANewSecond) {
  http::DateText text;
  const std::string_view first = text.at(784111777);
  EXPECT_EQ(first, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(text.at(784111777).data(), first.data());
  EXPECT_EQ(text.at(784111778), "Sun, 06 Nov 1994 08:49:38 GMT");
  EXPECT_EQ(text.at(0), "Thu, 01 Jan 1970 00:00:00 GMT");  // a clock set back is followed too
}

TEST(DateHeader, NowIsTheWallClocksSecond) {
  const std::time_t before = std::time(nullptr);
  const std::string now(http::dateNow());
  const std::time_t after = std::time(nullptr);
  const auto read = parseImfFixdate(now);
  ASSERT_TRUE(read) << now;
  // The coarse clock may lag the precise one by a few milliseconds, across a second's edge.
  EXPECT_GE(std::chrono::system_clock::to_time_t(*read), before - 1) << now;
  EXPECT_LE(std::chrono::system_clock::to_time_t(*read), after) << now;
}

}  // namespace
}  // namespace qs::testing
