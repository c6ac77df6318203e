#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metrics.h"

namespace qs::metrics {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

// Buckets are cumulative with +Inf equal to the count; a value on a bound lies inside it; durations, observed in
// nanoseconds, are shown in seconds.
TEST(Exposition, HistogramsShowCumulativeBucketsInBaseUnits) {
  Registry r;
  for (std::uint64_t bytes : {1024ULL, 1025ULL, 64ULL << 30}) r.uploadBytes.observe(bytes);
  r.uploadSeconds.observe(1'500'000'000);
  const std::string text = r.render();
  for (const char* line : {"quillsparrow_upload_size_bytes_bucket{le=\"1024\"} 1\n",
                           "quillsparrow_upload_size_bytes_bucket{le=\"16384\"} 2\n",
                           "quillsparrow_upload_size_bytes_bucket{le=\"34359738368\"} 2\n",
                           "quillsparrow_upload_size_bytes_bucket{le=\"+Inf\"} 3\n",
                           "quillsparrow_upload_size_bytes_count 3\n",
                           "quillsparrow_upload_size_bytes_sum 68719478785\n",
                           "quillsparrow_upload_duration_seconds_bucket{le=\"1\"} 0\n",
                           "quillsparrow_upload_duration_seconds_bucket{le=\"5\"} 1\n",
                           "quillsparrow_upload_duration_seconds_bucket{le=\"14400\"} 1\n",
                           "quillsparrow_upload_duration_seconds_sum 1.5\n"})
    EXPECT_THAT(text, HasSubstr(line));
}

TEST(Exposition, EveryMetricHasOneHelpAndOneTypeLineBeforeItsSamples) {
  Registry r;
  r.addGauges([] { return std::vector<ScrapedMetric>{{"quillsparrow_example", "An example.", {{{}, 7}}}}; });
  const std::string text = r.render();
  std::istringstream lines(text);
  std::string line, current;
  std::set<std::string> begun;
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ")) {
      current = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(begun.insert(current).second) << current;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      EXPECT_EQ(line.substr(7, current.size()), current);
      continue;
    }
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_TRUE(name.starts_with(current)) << line;
  }
  EXPECT_THAT(text, HasSubstr("quillsparrow_example 7\n"));
  EXPECT_THAT(text, HasSubstr("quillsparrow_build_info{version=\"3.1.0\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
}

TEST(Exposition, AGaugeWithoutSamplesIsLeftOut) {
  Registry r;
  r.addGauges([] { return std::vector<ScrapedMetric>{{"quillsparrow_unreadable", "Its source is down.", {}}}; });
  EXPECT_THAT(r.render(), Not(HasSubstr("quillsparrow_unreadable")));
}

TEST(Exposition, ValuesAndLabelValuesAreSpelledAsTheFormatWants) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{0, "0"}, Case{42, "42"}, Case{1.5, "1.5"}, Case{0.1, "0.1"},
                        Case{68719476736.0, "68719476736"}, Case{1e300, "1e+300"}}) {
    EXPECT_EQ(formatValue(c.value), c.text);
  }
  EXPECT_EQ(formatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatValue(std::nan("")), "NaN");
  EXPECT_EQ(escapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

}  // namespace
}  // namespace qs::metrics
