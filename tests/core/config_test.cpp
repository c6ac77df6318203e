#include "core/config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qs {
namespace {
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kDefaultFile = R"({
  "logging": {
    "enabled": false,
    "retention_days": 7,
    "log_dir": "./logs"
  },
  "fail2ban": {
    "enabled": true,
    "threshold": 5,
    "window_seconds": 60,
    "ban_duration_minutes": 30
  },
  "rate_limit": {
    "max_requests": 3,
    "window_seconds": 60,
    "block_duration_minutes": 5
  },
  "download_fail_limit": {
    "max_attempts": 10,
    "window_seconds": 60,
    "block_duration_minutes": 5
  }
})";

TEST(ConfigStore, MissingFileIsCreatedWithDefaultsInNormalForm) {
  TempDir dir;
  ConfigStore store(dir / "config.json");
  const auto outcome = store.load();
  EXPECT_FALSE(outcome.backup);
  EXPECT_EQ(readFile(dir / "config.json"), kDefaultFile);
  EXPECT_FALSE(store.snapshot().Logging.Enabled);
  EXPECT_TRUE(store.snapshot().Fail2Ban.Enabled);
}

TEST(ConfigStore, LenientDecodingAndRepairs) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"partial file keeps other defaults", R"({"logging":{"enabled":true}})",
       [](const Config& c) {
         EXPECT_TRUE(c.Logging.Enabled);
         EXPECT_EQ(c.Logging.RetentionDays, 7);
         EXPECT_EQ(c.RateLimit.MaxRequests, 3);
       }},
      {"non-positive integers take their defaults", R"({"fail2ban":{"threshold":0},"rate_limit":{"max_requests":-3}})",
       [](const Config& c) {
         EXPECT_EQ(c.Fail2Ban.Threshold, 5);
         EXPECT_EQ(c.RateLimit.MaxRequests, 3);
       }},
      {"empty log_dir becomes ./logs", R"({"logging":{"log_dir":""}})",
       [](const Config& c) { EXPECT_EQ(c.Logging.LogDir, "./logs"); }},
      {"keys match without regard to case", R"({"LOGGING":{"RETENTION_DAYS":12},"Fail2Ban":{"Window_Seconds":9}})",
       [](const Config& c) {
         EXPECT_EQ(c.Logging.RetentionDays, 12);
         EXPECT_EQ(c.Fail2Ban.WindowSeconds, 9);
       }},
      {"wrong-typed value keeps its default", R"({"download_fail_limit":{"max_attempts":"20","window_seconds":30}})",
       [](const Config& c) {
         EXPECT_EQ(c.DownloadFailLimit.MaxAttempts, 10);
         EXPECT_EQ(c.DownloadFailLimit.WindowSeconds, 30);
       }},
      {"unknown keys are ignored", R"({"extra":1,"logging":{"enabled":true,"colour":"blue"}})",
       [](const Config& c) { EXPECT_TRUE(c.Logging.Enabled); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "config.json", c.file);
    ConfigStore store(dir / "config.json");
    EXPECT_FALSE(store.load().backup);
    c.check(store.snapshot());
    // The file is rewritten in normal form with the values in force.
    EXPECT_EQ(readFile(dir / "config.json"), encodeConfig(store.snapshot()));
  }
}

TEST(ConfigStore, InvalidJsonIsBackedUpThenReplacedByDefaults) {
  TempDir dir;
  const std::string broken = R"({"logging": {"enabled": true,)";
  writeFile(dir / "config.json", broken);
  ConfigStore store(dir / "config.json");
  const auto outcome = store.load();
  ASSERT_TRUE(outcome.backup);
  EXPECT_EQ(readFile(*outcome.backup), broken);
  EXPECT_EQ(outcome.backup->filename(), "config.json.bak");
  EXPECT_EQ(readFile(dir / "config.json"), kDefaultFile);
  EXPECT_FALSE(store.snapshot().Logging.Enabled);
}

TEST(ConfigStore, UpdateRepairsAndSaves) {
  TempDir dir;
  ConfigStore store(dir / "config.json");
  store.load();
  const Config after = store.update([](Config& c) {
    c.RateLimit.MaxRequests = 9;
    c.Fail2Ban.Threshold = -1;
  });
  EXPECT_EQ(after.RateLimit.MaxRequests, 9);
  EXPECT_EQ(after.Fail2Ban.Threshold, 5);
  EXPECT_NE(readFile(dir / "config.json").find("\"max_requests\": 9"), std::string::npos);
}

}  // namespace
}  // namespace qs
