#include "core/format.h"

#include <gtest/gtest.h>

#include <climits>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace qs {
namespace {

TEST(FormatBytes, WorkedValues) {
  struct Case {
    std::int64_t size;
    const char* text;
  };
  for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.00 KB"}, Case{1536, "1.50 KB"},
                        Case{1048575, "1024.00 KB"}, Case{1048576, "1.00 MB"}, Case{1000000000, "953.67 MB"},
                        Case{34359738368, "32.00 GB"}, Case{1000000000000, "931.32 GB"},
                        Case{INT64_MAX, "8.00 EB"}, Case{-5, "-5 B"}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(formatBytes(c.size), c.text);
  }
}

TEST(FormatDuration, WorkedValues) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  for (const Case& c : {Case{-5s, "< 1 min"}, Case{59s + 999999999ns, "< 1 min"}, Case{60s, "1 min"},
                        Case{119s, "1 min"}, Case{59min + 59s, "59 min"}, Case{1h, "1 hr"},
                        Case{1h + 59s, "1 hr"}, Case{1h + 1min, "1h 01m"}, Case{1h + 30min, "1h 30m"},
                        Case{24h, "24 hr"}, Case{25h + 30min, "25h 30m"}, Case{100h + 5min, "100h 05m"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDuration(c.d), c.text);
  }
}

TEST(MaskToken, HidesAllButFourBytesOnEachSideOfLongTokens) {
  EXPECT_EQ(maskToken("12345678"), "***");
  EXPECT_EQ(maskToken("123456789"), "1234...6789");
  EXPECT_EQ(maskToken("  12345678  "), "***");
  EXPECT_EQ(maskToken(""), "***");
  EXPECT_EQ(maskToken("abcdefghijklmnop"), "abcd...mnop");
  // Unicode white space around the token goes too; ends that could drive a terminal are escaped.
  EXPECT_EQ(maskToken("\xC2\xA0" "12345678\xE3\x80\x80"), "***");
  EXPECT_EQ(maskToken("\x1B[2J-middle-\xC2\x9B" "2J"), "\\x1b[2J...\\xc2\\x9b" "2J");
  // A cut through a character leaves a partial sequence, shown byte by byte.
  EXPECT_EQ(maskToken("a\xC3\xA4\xC3\xA4" "bcdefg"), "a\xC3\xA4\\xc3...defg");
}

TEST(EscapeControl, ControlsAndBrokenBytesBecomeHexAndTextStays) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain 203.0.113.7", "plain 203.0.113.7"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1B[2J\t\r\n", "\\x1b[2J\\x09\\x0d\\x0a"},
      {"del\x7F", "del\\x7f"},
      {"c1 \xC2\x9B" "0m \xC2\x80", "c1 \\xc2\\x9b" "0m \\xc2\\x80"},
      {"raw \x9B\xFF\xC3", "raw \\x9b\\xff\\xc3"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
      {"kept \xC2\xA0\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x92 \\x41", "kept \xC2\xA0\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x92 \\x41"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControl(c.in), c.out) << c.in;
}

TEST(DurationString, HoursMinutesSecondsForm) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  for (const Case& c : {Case{24h, "24h0m0s"}, Case{1500ms, "1.5s"}, Case{350ms, "350ms"}, Case{0ns, "0s"},
                        Case{90s, "1m30s"}, Case{1234567ns, "1.234567ms"}, Case{1500ns, "1.5\xC2\xB5s"},
                        Case{7ns, "7ns"}, Case{-1500ms, "-1.5s"}, Case{3h + 2min + 1s + 5ms, "3h2m1.005s"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(durationString(c.d), c.text);
  }
}

TEST(ElapsedString, RoundsToTheMillisecond) {
  EXPECT_EQ(elapsedString(1234567ns), "1ms");
  EXPECT_EQ(elapsedString(1500000ns), "2ms");
  EXPECT_EQ(elapsedString(2s + 499999ns), "2s");
  EXPECT_EQ(elapsedString(200us), "0s");
}

TEST(RFC3339, WritesLocalTimeAndReadsAnyOffset) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = sys_days{2026y / 3 / 1} + 9h + 5min + 3s;
  EXPECT_EQ(formatRFC3339Local(t), "2026-03-01T09:05:03Z");
  EXPECT_EQ(formatRFC3339Local(t + 120ms), "2026-03-01T09:05:03.12Z");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(formatRFC3339Local(t), "2026-03-01T10:05:03+01:00");
  EXPECT_EQ(parseRFC3339("2026-03-01T10:05:03+01:00"), std::optional<system_clock::time_point>(t));
  EXPECT_EQ(parseRFC3339("2026-03-01T09:05:03.120000000Z"), std::optional<system_clock::time_point>(t + 120ms));
  EXPECT_EQ(parseRFC3339("2026-03-01 09:05:03Z"), std::nullopt);
  EXPECT_EQ(parseRFC3339("2026-03-01T09:05:03"), std::nullopt);
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qs
