#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "core/stop_signal.h"
#include "support/storage_fixture.h"
#include "storage/storage.h"

namespace qs::storage::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::uint64_t kGiB = 1ULL << 30;

struct MonitorWorld : Base {
  Result<DiskSpace> answer = DiskSpace{100 * kGiB, 50 * kGiB, 50 * kGiB};
  DiskProbe probe{clock, [this](const fs::path&) { return answer; }};
  StorageMonitor monitor{probe, paths.uploads, clock, logs.log()};

  void setAvailable(std::uint64_t bytes) { answer = DiskSpace{100 * kGiB, bytes, bytes}; }
  // The event lines written so far as "TAG: message", then forgets them.
  std::vector<std::string> takeLines() {
    std::vector<std::string> out;
    std::istringstream in(logs.text());
    std::string line;
    while (std::getline(in, line)) {
      const auto open = line.find("] [");
      const auto close = line.find("] ", open + 3);
      std::string tag = line.substr(open + 3, close - open - 3);
      tag.erase(tag.find_last_not_of(' ') + 1);
      out.push_back(tag + ": " + line.substr(close + 2));
    }
    logs.clear();
    return out;
  }
};

TEST(StorageMonitor, LevelsFollowAvailableBytesAndFreePercent) {
  struct Case {
    const char* name;
    DiskSpace space;
    StorageLevel level;
  };
  const std::uint64_t floor = 500ULL << 20;
  for (const Case& c : {
           Case{"at the critical floor, half free", {2 * floor, floor, floor}, StorageLevel::Warning},
           Case{"one byte under the critical floor", {2 * floor, floor - 1, floor - 1}, StorageLevel::Critical},
           Case{"at the warning floor, 10 % free", {20 * kGiB, 2 * kGiB, 2 * kGiB}, StorageLevel::Normal},
           Case{"at the warning floor, 9.99 % free", {21496332814ULL, 2 * kGiB, 2 * kGiB}, StorageLevel::Warning},
           Case{"98.5 % full with many gigabytes", {10000 * kGiB, 150 * kGiB, 150 * kGiB}, StorageLevel::Critical},
           Case{"total of zero", {0, 0, 0}, StorageLevel::Critical},
           Case{"plenty", {100 * kGiB, 50 * kGiB, 50 * kGiB}, StorageLevel::Normal},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyStorage(usageFrom(c.space)), c.level);
  }
}

TEST(StorageMonitor, TransitionsLogWorseningRemindersAndRecovery) {
  const std::string normal = "Disk storage: 50.00 GB free out of 100.00 GB (50.0% used, 50.0% free).";
  const std::string warning =
      "WARNING: Free disk space is getting low! Only 5.00 GB free out of 100.00 GB (95.0% used, 5.0% free).";
  const std::string critical =
      "CRITICAL: Disk space running low! Only 1.00 GB free out of 100.00 GB (99.0% used, 1.0% free).";
  const std::string recovery = "RECOVERY: Disk space recovered: 50.00 GB free out of 100.00 GB (50.0% used).";
  struct Step {
    const char* what;
    std::chrono::minutes after;  // since the previous step (always past the probe's cache)
    std::uint64_t availableGiB;
    bool force;
    std::string line;  // empty: nothing logged
  };
  const std::vector<Step> steps = {
      {"forced check at start", 0min, 50, true, "STORAGE: " + normal},
      {"normal stays quiet", 1min, 50, false, ""},
      {"normal to warning", 1min, 5, false, "STORAGE-WARN: " + warning},
      {"warning again within 15 minutes", 5min, 5, false, ""},
      {"warning again 15 minutes after the alert", 10min, 5, false, "STORAGE-WARN: " + warning},
      {"warning to critical", 1min, 1, false, "STORAGE-CRITICAL: " + critical},
      {"critical again within 15 minutes", 1min, 1, false, ""},
      {"critical to warning within 15 minutes", 1min, 5, false, ""},
      {"warning 15 minutes after the critical alert", 13min, 5, false, "STORAGE-WARN: " + warning},
      {"warning to normal", 1min, 50, false, "STORAGE: " + recovery},
      {"normal after recovery stays quiet", 1min, 50, false, ""},
      {"normal when forced", 1min, 50, true, "STORAGE: " + normal},
      {"normal to critical", 1min, 1, false, "STORAGE-CRITICAL: " + critical},
      {"critical to normal when forced", 1min, 50, true, "STORAGE: " + recovery},
      {"warning when forced right after an alert", 1min, 5, true, "STORAGE-WARN: " + warning},
  };
  MonitorWorld w;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    w.clock.advance(s.after);
    w.setAvailable(s.availableGiB * kGiB);
    w.monitor.checkDiskStorage(s.force);
    const auto lines = w.takeLines();
    if (s.line.empty()) EXPECT_TRUE(lines.empty()) << lines.front();
    else EXPECT_THAT(lines, ElementsAre(s.line));
  }
}

TEST(StorageMonitor, FailedReadingIsReportedOnlyWhenForcedAndChangesNothing) {
  MonitorWorld w;
  w.setAvailable(5 * kGiB);
  w.monitor.checkDiskStorage(false);
  EXPECT_EQ(w.takeLines().size(), 1u);

  w.answer = systemError(EIO, "statvfs disk query failed");
  w.clock.advance(20min);
  w.monitor.checkDiskStorage(false);
  EXPECT_TRUE(w.takeLines().empty());
  w.clock.advance(1min);
  w.monitor.checkDiskStorage(true);
  EXPECT_THAT(w.takeLines(), ElementsAre("STORAGE-ERR: Could not determine disk storage: "
                                         "statvfs disk query failed: Input/output error"));

  // Still in warning: back to normal is a recovery, not a quiet normal reading.
  w.setAvailable(50 * kGiB);
  w.clock.advance(1min);
  w.monitor.checkDiskStorage(false);
  EXPECT_THAT(w.takeLines(),
              ElementsAre("STORAGE: RECOVERY: Disk space recovered: 50.00 GB free out of 100.00 GB (50.0% used)."));
}

TEST(StorageMonitor, RoutineChecksUntilTheStopSignalFires) {
  MonitorWorld w;
  StopSignal stop;
  int checks = 0;
  DiskProbe probe{w.clock, [&](const fs::path&) -> Result<DiskSpace> {
                    if (++checks == 3) stop.requestShutdown();
                    return DiskSpace{0, 0, 0};  // a zero total is never cached, so every check asks again
                  }};
  StorageMonitor monitor{probe, w.paths.uploads, w.clock, w.logs.log()};
  std::thread routine([&] { monitor.storageMonitorRoutine(stop, 1ms); });
  routine.join();
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(w.logs.messages("STORAGE-CRITICAL").size(), 1u);
}

}  // namespace
}  // namespace qs::storage::testing
