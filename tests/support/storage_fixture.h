#pragma once
// Small building blocks shared by the storage tests: a fresh directory, a fake clock, a captured log.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/paths.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qs::storage::testing {

using qs::testing::FakeClock;
using qs::testing::LogCapture;
using qs::testing::TempDir;

// Sets the process's time zone for one test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

// A UTC calendar instant, for readable test data.
inline std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The parts every storage test needs: a directory with the server's paths, a clock and a log.
struct Base {
  Base() : paths(Paths::under(dir.path())) {
    std::filesystem::create_directories(paths.uploads);
    // Keep log retention away from the working directory's "./logs".
    config.update([&](Config& c) { c.Logging.LogDir = paths.logs.string(); });
  }
  TempDir dir;
  FakeClock clock{utc(2026, 12, 14, 5, 54, 0)};
  ConfigStore config{dir / "config.json"};
  LogCapture logs{config, clock};
  Paths paths;
};

// Sets a file's modification time to now minus age by the fake clock.
inline void age(const std::filesystem::path& p, const FakeClock& clock, std::chrono::nanoseconds a) {
  const auto when = clock.wallNow() - std::chrono::duration_cast<std::chrono::system_clock::duration>(a);
  std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(when));
}

}  // namespace qs::storage::testing
