#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "console/console.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/paths.h"
#include "protection/protection.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transfer_db/resumable_uploads.h"
#include "transfer_db/transfer_db.h"

namespace qs::console::testing {

using namespace std::chrono_literals;
using qs::testing::FakeClock;
using qs::testing::LogCapture;
using qs::testing::TempDir;

inline constexpr std::uint64_t kGiB = 1ULL << 30;

// A console over fresh tables in a temporary directory, a fake clock and a canned disk. The console's
// replies and the event log's lines are kept apart, so each can be compared exactly.
struct ConsoleFixture {
  TempDir dir;
  Paths paths = Paths::under(dir.path());
  ConfigStore config{paths.config};
  FakeClock clock;
  LogCapture capture{config, clock};
  transfer::TransferDB db{paths, capture.log(), clock};
  protection::Protection protection{config, clock, capture.log(), [](std::function<void()> job) { job(); }};
  storage::DiskSpace disk{100 * kGiB, 60 * kGiB, 50 * kGiB};
  storage::DiskProbe probe{clock, [this](const std::filesystem::path&) -> Result<storage::DiskSpace> { return disk; }};
  storage::StorageMonitor monitor{probe, paths.uploads, clock, capture.log()};
  // Uploads in progress: the cleanup ends them with the transfers; the views are shown without them.
  transfer::ResumableUploads resumable{transfer::ResumableUploads::stateFileBeside(paths.database), paths.uploads,
                                       capture.log()};
  storage::Cleanup cleanup{db, protection, monitor, config, clock, capture.log(), std::chrono::minutes(5), &resumable};
  int shutdowns = 0;
  std::vector<std::string> upgrades;

  ConsoleFixture() {
    std::filesystem::create_directories(paths.uploads);
    config.update([this](Config& c) { c.Logging.LogDir = paths.logs.string(); });
  }

  ConsoleServices services() {
    update::UpdateSettings updates;
    updates.versionURL = "https://127.0.0.1:1/version.json";  // refused at once: no network in tests
    updates.checkTimeout = 2s;
    return ConsoleServices{config,
                           capture.log(),
                           clock,
                           paths,
                           db,
                           protection,
                           probe,
                           cleanup,
                           [this] { ++shutdowns; },
                           updates,
                           [this](const update::Output& out) {
                             upgrades.push_back("upgrade");
                             out("(upgrade ran)\n");
                           }};
  }

  // Everything the console printed while reading input to its end, prompts included.
  std::string session(const std::string& input) {
    std::istringstream in(input);
    std::string out;
    startCLI(services(), in, [&out](std::string_view s) { out += s; });
    return out;
  }

  // The reply to one line: what is printed between the prompt before it and the prompt after it.
  std::string reply(const std::string& line) {
    const std::string out = session(line + "\n");
    const std::string prompt(kPrompt);
    EXPECT_TRUE(out.starts_with(prompt) && out.ends_with(prompt)) << out;
    if (out.size() < 2 * prompt.size()) return {};
    return out.substr(prompt.size(), out.size() - 2 * prompt.size());
  }

  void addTransfer(const std::string& token, const std::string& file, std::chrono::system_clock::time_point at,
                   std::int64_t size, const std::string& ip = "192.0.2.1") {
    db.table().lock()->emplace(token, transfer::FileEntry{file, at, size, ip});
  }
};

}  // namespace qs::console::testing
