#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "console/line_reader.h"
#include "core/unicode_text.h"

namespace qs::console {
namespace {

TEST(UnicodeText, LowerCasesUmlautsAndAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"LÖSCHEN", "löschen"}, Case{"AUFRÄUMEN", "aufräumen"}, Case{"ÜBER", "über"},
                        Case{"Hilfe", "hilfe"}, Case{"10.0.0.1", "10.0.0.1"}, Case{"ΑΒΓ", "αβγ"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowerUnicode(c.in), c.out);
  }
}

TEST(UnicodeText, InvalidUtf8PassesThroughUnchanged) {
  const std::string bytes = "A\xff\xc3Z";
  EXPECT_EQ(lowerUnicode(bytes), "a\xff\xc3z");
}

TEST(UnicodeText, SplitsAndTrimsAtUnicodeWhiteSpace) {
  // A no-break space (U+00A0) and an ideographic space (U+3000) separate words like blanks and tabs do.
  const std::string line =
      " \tip\xc2\xa0 sperren\xe3\x80\x80"
      "10.0.0.1 \r";
  EXPECT_THAT(splitUnicodeWords(line), ::testing::ElementsAre("ip", "sperren", "10.0.0.1"));
  EXPECT_EQ(trimUnicodeSpace("\xc2\xa0 help \xe3\x80\x80"), "help");
  EXPECT_EQ(trimUnicodeSpace(" \t "), "");
}

std::vector<std::string> readAll(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.readLine()) lines.push_back(*line);
  return lines;
}

TEST(LineReader, DropsCarriageReturnAndKeepsALastLineWithoutLineFeed) {
  std::istringstream in("help\r\n\nexit\r\nlast");
  LineReader reader = LineReader::overStream(in);
  EXPECT_THAT(readAll(reader), ::testing::ElementsAre("help", "", "exit", "last"));
  EXPECT_FALSE(reader.error());
}

TEST(LineReader, LineOfSixtyFourKibWithItsLineFeedIsTheLongestAccepted) {
  const std::string fits(LineReader::kMaxLineBytes - 1, 'a');
  std::istringstream in(fits + "\nnext\n");
  LineReader reader = LineReader::overStream(in);
  EXPECT_EQ(reader.readLine(), fits);
  EXPECT_EQ(reader.readLine(), "next");
  EXPECT_FALSE(reader.error());
}

TEST(LineReader, LongerLineStopsTheReaderForGood) {
  for (const std::string tail : {"\nhelp\n", ""}) {
    SCOPED_TRACE(tail.empty() ? "at the end of input" : "followed by more lines");
    std::istringstream in("first\n" + std::string(LineReader::kMaxLineBytes, 'a') + tail);
    LineReader reader = LineReader::overStream(in);
    EXPECT_EQ(reader.readLine(), "first");
    EXPECT_EQ(reader.readLine(), std::nullopt);
    ASSERT_TRUE(reader.error());
    EXPECT_EQ(reader.readLine(), std::nullopt);
  }
}

TEST(LineReader, ReadFailureIsReportedWithItsReason) {
  int calls = 0;
  LineReader reader([&](char* buf, std::size_t) -> Result<std::size_t> {
    if (calls++ == 0) {
      buf[0] = 'q';
      buf[1] = '\n';
      return 2;
    }
    return Error{std::error_code(EIO, std::generic_category())};
  });
  EXPECT_EQ(reader.readLine(), "q");
  EXPECT_EQ(reader.readLine(), std::nullopt);
  ASSERT_TRUE(reader.error());
  EXPECT_EQ(reader.error()->message(), "Input/output error");
}

}  // namespace
}  // namespace qs::console
