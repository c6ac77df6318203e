#include "core/event_log.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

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

TEST(EventLog, ADailyFileRemovedWhileOpenIsCreatedAgainByTheNextLine) {
  LogFixture f;
  const auto logs = f.dir / "logs";
  f.enableFileLogging(logs.string());
  const auto file = logs / "quillsparrow_2026-03-01.log";
  f.capture.log().log("START", "one");
  f.capture.log().flush();
  ASSERT_EQ(readFile(file), "[2026-03-01 09:05:03] [START    ] one\n");
  std::filesystem::remove(file);  // as "logs clear" does
  f.capture.log().log("START", "two");
  f.capture.log().flush();
  EXPECT_EQ(readFile(file), "[2026-03-01 09:05:03] [START    ] two\n");
}

// A console whose write of the line with "first" holds the event log's writer until the test lets it go.
// Only the writer writes to it; the test reads text once the writer is done with the lines (a flush, or
// the log's end), which orders the reads after the writes.
struct HeldConsole {
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string text;

  void write(std::string_view line) {
    text += line;
    if (line.find("first") == std::string_view::npos) return;
    held.set_value();
    released.wait();
  }
};

TEST(EventLog, AFullQueueDropsLinesAndOneNoticeSaysHowMany) {
  struct Case {
    const char* when;
    bool lineAfterRoom;  // else the log ends with the lines still dropped
  };
  for (const Case& c : {Case{"the next line that finds room", true}, Case{"the end of the log", false}}) {
    SCOPED_TRACE(c.when);
    LogFixture f;
    HeldConsole console;
    std::optional<EventLog> log;
    log.emplace(f.config, f.clock, [&console](std::string_view text) { console.write(text); },
                EventLog::QueueLimits{.lines = 2, .wait = 0ms});
    std::future<void> held = console.held.get_future();
    log->log("A", "first");
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    for (const char* m : {"queued 1", "queued 2", "dropped 1", "dropped 2", "dropped 3"}) log->log("A", m);
    EXPECT_EQ(log->droppedLines(), 3u);

    console.release.set_value();
    std::string last;
    if (c.lineAfterRoom) {
      log->flush();  // the writer has taken the queue: there is room again
      log->log("A", "after");
      log->flush();
      last = "[2026-03-01 09:05:03] [A        ] after\n";
    } else {
      log.reset();
    }
    EXPECT_EQ(console.text,
              "[2026-03-01 09:05:03] [A        ] first\n"
              "[2026-03-01 09:05:03] [A        ] queued 1\n"
              "[2026-03-01 09:05:03] [A        ] queued 2\n"
              "[2026-03-01 09:05:03] [WARN     ] 3 event line(s) dropped: the event log could not keep up\n" +
                  last);
  }
}

}  // namespace
}  // namespace qs
