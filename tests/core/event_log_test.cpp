#include "core/event_log.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace qs {
namespace {
using testing::FakeClock;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;

struct LogFixture {
  LogFixture() {
    setenv("TZ", "UTC", 1);
    tzset();
    clock.setWall(sys_days{2026y / 3 / 1} + 9h + 5min + 3s);
    config.load();
  }
  ~LogFixture() {
    unsetenv("TZ");
    tzset();
  }
  void enableFileLogging(const std::string& dirText) {
    config.update([&](Config& c) {
      c.Logging.Enabled = true;
      c.Logging.LogDir = dirText;
    });
  }
  TempDir dir;
  FakeClock clock;
  ConfigStore config{dir / "config.json"};
  LogCapture capture{config, clock};
};

TEST(EventLog, LineFormatPadsShortTagsAndKeepsLongOnesWhole) {
  LogFixture f;
  f.capture.log().log("START", "Server initialization...");
  f.capture.log().log("DB", "x");
  f.capture.log().log("STORAGE-CRITICAL", "y");
  f.capture.log().logf("UPLOAD", "%s saved (%d)", "a", 7);
  EXPECT_EQ(f.capture.text(),
            "[2026-03-01 09:05:03] [START    ] Server initialization...\n"
            "[2026-03-01 09:05:03] [DB       ] x\n"
            "[2026-03-01 09:05:03] [STORAGE-CRITICAL] y\n"
            "[2026-03-01 09:05:03] [UPLOAD   ] a saved (7)\n");
}

TEST(EventLog, RedrawsThePromptWhileItShows) {
  LogFixture f;
  f.capture.log().setCLIActive(true);
  f.capture.log().log("WARN", "w");
  f.capture.log().setCLIActive(false);
  f.capture.log().log("WARN", "v");
  EXPECT_EQ(f.capture.text(),
            "\r\x1b[K[2026-03-01 09:05:03] [WARN     ] w\nquillSparrow: "
            "[2026-03-01 09:05:03] [WARN     ] v\n");
}

TEST(EventLog, AppendsToTheDailyFileAndStartsANewOneAfterMidnight) {
  LogFixture f;
  const auto logs = f.dir / "logs";
  f.enableFileLogging(logs.string());
  f.clock.setWall(sys_days{2026y / 3 / 1} + 23h + 59min + 59s);
  f.capture.log().log("START", "one");
  f.capture.log().log("START", "two");
  f.clock.advance(2s);
  f.capture.log().log("STOP", "three");
  f.capture.log().flush();
  EXPECT_EQ(readFile(logs / "quillsparrow_2026-03-01.log"),
            "[2026-03-01 23:59:59] [START    ] one\n[2026-03-01 23:59:59] [START    ] two\n");
  EXPECT_EQ(readFile(logs / "quillsparrow_2026-03-02.log"), "[2026-03-02 00:00:01] [STOP     ] three\n");
}

TEST(EventLog, FileLoggingOffOrUnusableDirectoryWritesNothingButTheConsoleLine) {
  LogFixture f;
  f.capture.log().log("START", "off");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "logs"));
  testing::writeFile(f.dir / "afile", "x");
  f.enableFileLogging((f.dir / "afile").string());
  f.capture.log().log("START", "on");
  f.capture.log().flush();
  EXPECT_EQ(readFile(f.dir / "afile"), "x");
  EXPECT_TRUE(f.capture.contains("[START    ] on\n"));
}

}  // namespace
}  // namespace qs
