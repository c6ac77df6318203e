// The event log's writer with many threads logging at once; built once more with ThreadSanitizer by test.sh.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/daily_log_name.h"
#include "core/event_log.h"
#include "core/format.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qs {
namespace {

TEST(EventLogConcurrency, LinesFromConcurrentLoggersKeepOneOrderOnBothConsolesAndInTheFile) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testing::TempDir dir;
  testing::FakeClock clock;
  ConfigStore config{dir / "config.json"};
  config.load();
  config.update([&](Config& c) {
    c.Logging.Enabled = true;
    c.Logging.LogDir = (dir / "logs").string();
  });
  std::mutex attachedMutex;
  std::string attached;
  testing::LogCapture capture{config, clock};
  capture.log().attachConsole([&](std::string_view text) {
    std::lock_guard lock(attachedMutex);
    attached += text;
  });

  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&capture, t] {
      for (int i = 0; i < kLines; ++i) capture.log().logf("RACE", "line %d %d", t, i);
    });
  for (auto& th : pool) th.join();

  const std::string console = capture.text();  // waits for the lines to be written
  {
    std::lock_guard lock(attachedMutex);
    EXPECT_EQ(attached, console);
  }
  EXPECT_EQ(testing::readFile(dir / "logs" / dailyLogFileName(localDate(clock.wallNow()))), console);

  // Each thread's lines appear whole, all of them, in the order that thread logged them.
  std::map<int, int> next;
  std::istringstream lines(console);
  std::string line;
  int total = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    const auto at = line.find("] line ");
    ASSERT_NE(at, std::string::npos) << line;
    std::istringstream(line.substr(at + 7)) >> t >> i;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  capture.log().detachConsole();
}

}  // namespace
}  // namespace qs
