#include "console/config_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/config.h"
#include "core/console_line.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qs {
namespace {

using qs::testing::FakeClock;
using qs::testing::LogCapture;
using qs::testing::readFile;
using qs::testing::TempDir;
using qs::testing::writeFile;

struct ConfigFixture {
  TempDir dir;
  ConfigStore store{dir / "config.json"};
  FakeClock clock;
  LogCapture log{store, clock};
  ConfigFixture() { store.load(); }
  std::string run(std::string_view line) { return handleConfigCommand(store, log.log(), ConsoleLine(line).words()); }
};

constexpr const char* kDefaultShow =
    "\n================= quillSparrow Configuration =================\n"
    " Logging:\n"
    "   Enabled:        false\n"
    "   Retention:      7 days\n"
    "   Directory:      ./logs\n"
    " Fail2Ban:\n"
    "   Enabled:        true\n"
    "   Threshold:      5 infraction(s)\n"
    "   Window:         60 seconds\n"
    "   Ban Duration:   30 minutes\n"
    " Upload Rate Limiting:\n"
    "   Max Requests:   3 requests\n"
    "   Window:         60 seconds\n"
    "   Block Duration: 5 minutes\n"
    " Download 404 Limit:\n"
    "   Max Attempts:   10 invalid attempts\n"
    "   Window:         60 seconds\n"
    "   Block Duration: 5 minutes\n"
    "==============================================================\n"
    "\n";

constexpr const char* kDefaultHelp =
    "\n================ Configuration CLI Help ================\n\n"
    "Available config commands and current settings:\n\n"
    "  config show\n"
    "    Display current configuration settings.\n\n"
    "  config set log <on|off>\n"
    "    Enable or disable daily file logging to disk.\n"
    "    Current value: false (directory: ./logs)\n\n"
    "  config set log-days <days>\n"
    "    Set log retention period in days (older logs deleted during cleanup).\n"
    "    Current value: 7 day(s)\n\n"
    "  config set fail2ban <threshold> <window_sec> <ban_min>\n"
    "    Configure Fail2Ban scanner and handshake abuse protection.\n"
    "    Current value: threshold=5, window=60s, ban=30m (enabled: true)\n\n"
    "  config set uploadlimit <max_req> <window_sec> <block_min>\n"
    "    Configure upload rate limiting per remote IP address (Alias: upload-limit).\n"
    "    Current value: max=3 requests, window=60s, block=5m\n\n"
    "  config set downloadlimit <max_attempts> <window_sec> <block_min>\n"
    "    Configure brute-force protection for failed (404) downloads (Alias: download-limit).\n"
    "    Current value: max=10 attempts, window=60s, block=5m\n\n"
    "  config reload\n"
    "    Reload configuration settings from config.json.\n\n"
    "  config reset\n"
    "    Reset all configuration parameters to default factory settings.\n\n"
    "  logs clear\n"
    "    Immediately delete all log files and report freed disk space.\n"
    "========================================================\n\n";

TEST(ConfigCommands, ShowAndHelpInAnyLetterCase) {
  ConfigFixture f;
  for (const char* line : {"config", "config show", "config SHOW", "Settings Show"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(f.run(line), kDefaultShow);
  }
  for (const char* line : {"CONFIG HELP", "config ?", "einstellungen help"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(f.run(line), kDefaultHelp);
  }
}

TEST(ConfigCommands, HelpShowsTheValuesInForce) {
  ConfigFixture f;
  f.run("config set log on");
  f.run("config set f2b 4 90 15");
  EXPECT_THAT(f.run("config help"),
              ::testing::AllOf(
                  ::testing::HasSubstr("    Current value: true (directory: ./logs)\n\n"),
                  ::testing::HasSubstr("    Current value: threshold=4, window=90s, ban=15m (enabled: true)\n\n")));
}

TEST(ConfigCommands, SetChangesTheValueAndSavesTheFile) {
  struct Case {
    const char* line;
    const char* reply;
    std::function<bool(const Config&)> holds;
  };
  const std::vector<Case> cases = {
      {"config set LOG ON", "\n[SUCCESS] Daily file logging enabled.\n\n",
       [](const Config& c) { return c.Logging.Enabled; }},
      {"config set logging Disable", "\n[SUCCESS] Daily file logging disabled.\n\n",
       [](const Config& c) { return !c.Logging.Enabled; }},
      {"config set log-days +14", "\n[SUCCESS] Log retention period set to 14 day(s).\n\n",
       [](const Config& c) { return c.Logging.RetentionDays == 14; }},
      {"config set retention 007", "\n[SUCCESS] Log retention period set to 7 day(s).\n\n",
       [](const Config& c) { return c.Logging.RetentionDays == 7; }},
      {"config set fail2ban 3 120 60 extra",
       "\n[SUCCESS] Fail2Ban settings updated: Threshold=3, Window=120s, BanDuration=60m.\n\n",
       [](const Config& c) {
         return c.Fail2Ban.Threshold == 3 && c.Fail2Ban.WindowSeconds == 120 && c.Fail2Ban.BanDurationMinutes == 60;
       }},
      {"config set Upload-Limit 8 30 2",
       "\n[SUCCESS] Upload limit settings updated: Max=8 req, Window=30s, BlockDuration=2m.\n\n",
       [](const Config& c) {
         return c.RateLimit.MaxRequests == 8 && c.RateLimit.WindowSeconds == 30 &&
                c.RateLimit.BlockDurationMinutes == 2;
       }},
      {"config set downloadlimit 20 600 45",
       "\n[SUCCESS] Download 404 limit settings updated: Max=20 attempts, Window=600s, BlockDuration=45m.\n\n",
       [](const Config& c) {
         return c.DownloadFailLimit.MaxAttempts == 20 && c.DownloadFailLimit.WindowSeconds == 600 &&
                c.DownloadFailLimit.BlockDurationMinutes == 45;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ConfigFixture f;
    EXPECT_EQ(f.run(c.line), c.reply);
    EXPECT_TRUE(c.holds(f.store.snapshot()));
    EXPECT_EQ(readFile(f.store.file()), encodeConfig(f.store.snapshot()));
  }
}

TEST(ConfigCommands, WrongInputGivesItsMessageAndChangesNothing) {
  struct Case {
    const char* line;
    const char* reply;
  };
  for (const Case& c : {
           Case{"config set", "\n[ERROR] Missing setting key. Type 'config help' for syntax.\n\n"},
           Case{"config set Foo 1", "\n[ERROR] Unknown config key: 'foo'. Type 'config help' for available keys.\n\n"},
           Case{"config frobnicate",
                "\n[ERROR] Unknown config subcommand: 'frobnicate'. Type 'config help' for usage.\n\n"},
           Case{"config set log maybe",
                "\n[ERROR] Invalid parameter. Use 'config set log on' or 'config set log off'.\n\n"},
           Case{"config set log", "\n[ERROR] Usage: config set log <on|off>\n\n"},
           Case{"config set log-days", "\n[ERROR] Usage: config set log-days <days>\n\n"},
           Case{"config set retention 0", "\n[ERROR] Retention days must be a positive integer.\n\n"},
           Case{"config set log-days -3", "\n[ERROR] Retention days must be a positive integer.\n\n"},
           Case{"config set log-days abc", "\n[ERROR] Retention days must be a positive integer.\n\n"},
           Case{"config set log-days 1e3", "\n[ERROR] Retention days must be a positive integer.\n\n"},
           Case{"config set log-days 99999999999999999999", "\n[ERROR] Retention days must be a positive integer.\n\n"},
           Case{"config set f2b 3 120", "\n[ERROR] Usage: config set fail2ban <threshold> <window_sec> <ban_min>\n\n"},
           Case{"config set f2b 3 120 0", "\n[ERROR] All fail2ban parameters must be positive integers.\n\n"},
           Case{"config set f2b 3 12.5 7", "\n[ERROR] All fail2ban parameters must be positive integers.\n\n"},
           Case{"config set uploadlimit 1 2",
                "\n[ERROR] Usage: config set uploadlimit <max_requests> <window_sec> <block_min>\n\n"},
           Case{"config set upload-limit ten 2 3",
                "\n[ERROR] All uploadlimit parameters must be positive integers.\n\n"},
           Case{"config set downloadlimit 1",
                "\n[ERROR] Usage: config set downloadlimit <max_attempts> <window_sec> <block_min>\n\n"},
           Case{"config set download-limit 1 -2 3",
                "\n[ERROR] All downloadlimit parameters must be positive integers.\n\n"},
       }) {
    SCOPED_TRACE(c.line);
    ConfigFixture f;
    const std::string before = readFile(f.store.file());
    EXPECT_EQ(f.run(c.line), c.reply);
    EXPECT_EQ(readFile(f.store.file()), before);
    EXPECT_EQ(encodeConfig(f.store.snapshot()), encodeConfig(Config{}));
  }
}

TEST(ConfigCommands, ResetRestoresEveryDefaultIncludingTheLogDirectory) {
  ConfigFixture f;
  writeFile(f.store.file(),
            R"({"logging": {"enabled": true, "log_dir": "/var/log/qs"}, "fail2ban": {"enabled": false}})");
  EXPECT_EQ(f.run("config reload"), "\n[SUCCESS] Configuration reloaded from config.json.\n\n");
  EXPECT_EQ(f.store.snapshot().Logging.LogDir, "/var/log/qs");
  EXPECT_FALSE(f.store.snapshot().Fail2Ban.Enabled);

  EXPECT_EQ(f.run("config reset"), "\n[SUCCESS] Configuration reset to factory defaults.\n\n");
  EXPECT_EQ(encodeConfig(f.store.snapshot()), encodeConfig(Config{}));
  EXPECT_EQ(readFile(f.store.file()), encodeConfig(Config{}));
}

TEST(ConfigCommands, ReloadWithoutAFileRestoresDefaultsAndRecreatesIt) {
  ConfigFixture f;
  f.run("config set log on");
  std::filesystem::remove(f.store.file());
  EXPECT_EQ(f.run("config reload"), "\n[SUCCESS] Configuration reloaded from config.json.\n\n");
  EXPECT_FALSE(f.store.snapshot().Logging.Enabled);
  EXPECT_EQ(readFile(f.store.file()), encodeConfig(Config{}));
}

TEST(ConfigCommands, ReloadOfInvalidJsonSaysSoAndNeverLosesTheText) {
  ConfigFixture f;
  f.run("config set log on");
  const std::string broken = "{\"logging\": tru";
  writeFile(f.store.file(), broken);
  const std::string reply = f.run("config reload");
  EXPECT_THAT(reply, ::testing::StartsWith("\n[ERROR] config.json is not valid JSON (parse error at line 1, column "));
  EXPECT_THAT(reply, ::testing::EndsWith("); it was copied to config.json.bak and the defaults are in force.\n\n"));
  EXPECT_FALSE(f.store.snapshot().Logging.Enabled);
  EXPECT_EQ(readFile(f.dir / "config.json.bak"), broken);
  EXPECT_EQ(readFile(f.store.file()), encodeConfig(Config{}));
  EXPECT_THAT(f.log.messages("WARN"),
              ::testing::ElementsAre("config.json was not valid JSON; its previous content was saved to " +
                                     (f.dir / "config.json.bak").string()));

  // Where no copy can be made, the file is not rewritten: the operator's text survives.
  f.log.clear();
  std::filesystem::remove(f.dir / "config.json.bak");
  std::filesystem::create_directory(f.dir / "config.json.bak");
  writeFile(f.store.file(), broken);
  EXPECT_THAT(f.run("config reload"),
              ::testing::EndsWith("; it could not be copied to config.json.bak, so it was left unchanged, and the "
                                  "defaults are in force.\n\n"));
  EXPECT_EQ(readFile(f.store.file()), broken);
  EXPECT_EQ(encodeConfig(f.store.snapshot()), encodeConfig(Config{}));
  ASSERT_EQ(f.log.messages("WARN").size(), 1u);
  EXPECT_THAT(f.log.messages("WARN")[0], ::testing::HasSubstr("could not be copied to config.json.bak"));
}

TEST(ConfigCommands, WholeNumbers) {
  EXPECT_EQ(parseWholeNumber("+14"), 14);
  EXPECT_EQ(parseWholeNumber("007"), 7);
  EXPECT_EQ(parseWholeNumber("-3"), -3);
  EXPECT_EQ(parseWholeNumber("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseWholeNumber("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", "1e3", "12.5", "ten", "9223372036854775808", " 1", "1 "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseWholeNumber(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace qs
