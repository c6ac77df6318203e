#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "console/views.h"
#include "console/config_commands.h"
#include "core/format.h"
#include "fixture.h"

namespace qs::console::testing {
namespace {

namespace fs = std::filesystem;
using qs::testing::readFile;
using qs::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPromptText(kPrompt);

std::string unknown(const std::string& line) {
  return "\n[INFO] Unknown command: '" + line + "'. Type 'help' or 'commands' for available commands.\n\n";
}

void setMtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

struct Alias {
  std::vector<const char*> lines;
  std::function<void(ConsoleFixture&, const std::string& reply)> check;
};

TEST(Dispatch, EveryCommandOfTheVocabularyRunsItsAction) {
  const std::string eq80(80, '=');
  const std::vector<Alias> table = {
      {{"?", "help", "hilfe", "befehle", "commands", "befehlsliste", "befehlsliste anzeigen", "befehlsliste anziegen",
        "bfehlsliste anziegen", "  HELP  ", "Hilfe", "Befehlsliste   Anzeigen"},
       [](ConsoleFixture&, const std::string& r) { EXPECT_EQ(r, helpText()); }},
      {{"q", "exit", "quit", "stop", "beenden", "shutdown", "EXIT"},
       [](ConsoleFixture& f, const std::string& r) {
         EXPECT_EQ(r, "\n[STOP] Shutting down server...\n");
         EXPECT_EQ(f.shutdowns, 1);
       }},
      {{"ls", "list", "status", "transfer", "transfers", "aktuelle transfers", "transfers anzeigen",
        "aktuelle transfers anzeigen"},
       [&](ConsoleFixture&, const std::string& r) {
         EXPECT_THAT(r, StartsWith("\n" + eq80 + "\n                              ACTIVE TRANSFERS\n"));
       }},
      {{"df", "ram", "disk", "memory", "storage", "speicher", "speicherplatz", "speicherbedarf", "speicher anzeigen",
        "aktuell verwendeten speicherbedarf", "aktuell verwendeten speicherbedarf anzeigen", "Speicher"},
       [&](ConsoleFixture&, const std::string& r) {
         EXPECT_THAT(r, StartsWith("\n" + eq80 + "\n                          STORAGE & SYSTEM STATUS\n"));
       }},
      {{"ips", "blocked", "sperren", "fail2ban", "ip-sperren", "ips anzeigen", "gesperrte ips", "sperren anzeigen",
        "gesperrte ips anzeigen"},
       [](ConsoleFixture&, const std::string& r) {
         EXPECT_THAT(r, HasSubstr("BLOCKED IP ADDRESSES (FAIL2BAN & RATE LIMIT)"));
       }},
      {{"unblock-all", "alle entsperren", "sperren loeschen", "sperren löschen", "alle ips entsperren",
        "ip sperren aufheben", "alle sperren aufheben", "unblock all", "Sperren LÖSCHEN"},
       [](ConsoleFixture&, const std::string& r) {
         EXPECT_EQ(r, "\n[SUCCESS] All IP blocks have been removed: 0 IP(s) unblocked.\n\n");
       }},
      {{"clr", "cls", "clear", "clearscreen", "clear-screen", "bildschirm leeren"},
       [](ConsoleFixture&, const std::string& r) { EXPECT_EQ(r, "\x1b[H\x1b[2J"); }},
      {{"clean", "cleanup", "aufraeumen", "aufräumen", "aufraeumen manuell", "aufräumen manuell",
        "aufraeumen manuell starten", "aufräumen manuell starten", "das aufraeumen manuell starten",
        "das aufräumen manuell starten", "AUFRÄUMEN"},
       [](ConsoleFixture&, const std::string& r) {
         EXPECT_EQ(r, "\n[CLEANUP] Manual cleanup executed: 0 expired, 0 orphaned file(s) deleted (0 B freed).\n\n");
       }},
      {{"rm", "del", "purge", "delete", "remove", "loeschen", "löschen", "delete-all", "alle loeschen", "alle löschen",
        "delete transfers", "remove transfers", "transfers loeschen", "transfers löschen", "alle transfers loeschen",
        "alle transfers löschen", "LÖSCHEN"},
       [](ConsoleFixture&, const std::string& r) {
         // The input ends before an answer arrives, which refuses.
         EXPECT_EQ(r, "Are you sure you want to delete all active transfers? (y/n): \n[INFO] Deletion canceled.\n\n");
       }},
      {{"logs clear", "clear logs", "clear-logs", "logs delete"},
       [](ConsoleFixture&, const std::string& r) {
         EXPECT_EQ(r, "\n[SUCCESS] 0 log file(s) deleted (0 B freed).\n\n");
       }},
      {{"update", "check update", "check-update"},
       [](ConsoleFixture&, const std::string& r) {
         EXPECT_THAT(
             r, StartsWith("\n[UPDATE] Checking for server updates...\n[UPDATE ERROR] Could not check for updates: "));
         EXPECT_THAT(r, ::testing::EndsWith("\n\n"));
       }},
      {{"upgrade", "auto-upgrade", "self-upgrade"},
       [](ConsoleFixture& f, const std::string& r) {
         EXPECT_EQ(r, "(upgrade ran)\n");
         EXPECT_EQ(f.upgrades.size(), 1u);
       }},
  };
  for (const Alias& alias : table) {
    for (const char* line : alias.lines) {
      SCOPED_TRACE(line);
      ConsoleFixture f;
      const std::string r = f.reply(line);
      alias.check(f, r);
    }
  }
}

TEST(Dispatch, LinesThatAreNoCommandEchoTheLineAsTyped) {
  for (const char* line :
       {"Foo  Bar", "ban", "block", "unblock", "BAN", "sperren aufheben", "sperren 10.0.0.1 anzeigen", "help me"}) {
    SCOPED_TRACE(line);
    ConsoleFixture f;
    EXPECT_EQ(f.reply(line), unknown(line));
    EXPECT_TRUE(f.protection.bans.tables().lock()->bannedIPs.empty());
  }
}

TEST(Dispatch, UpgradeIsOfferedOnlyWhenStartUpProvidesIt) {
  ConsoleFixture f;
  ConsoleServices services = f.services();
  services.upgrade = nullptr;
  std::string out;
  Console console(services, [&out](std::string_view s) { out += s; });
  console.handleCommand("upgrade", nullptr);
  EXPECT_EQ(out, unknown("upgrade"));
}

TEST(Dispatch, BanPrefixesPassTheRestOfTheLineAsTyped) {
  struct Case {
    const char* line;
    const char* ip;
    std::chrono::minutes length;
    const char* shown;
  };
  for (const Case& c :
       {Case{"ban 10.0.0.1 30", "10.0.0.1", 30min, "30 min"}, Case{"IP   Sperren 10.0.0.1", "10.0.0.1", 60min, "1 hr"},
        Case{"sperren 10.0.0.1", "10.0.0.1", 60min, "1 hr"}, Case{"BLOCK Host-A 90", "Host-A", 90min, "1h 30m"},
        Case{"ban\t2001:db8::7   15  extra", "2001:db8::7", 15min, "15 min"},
        Case{"ban 10.0.0.3 soon", "10.0.0.3", 60min, "1 hr"},
        // Only the exact line "ip sperren aufheben" lifts bans; anything longer bans.
        Case{"ip  sperren  aufheben  jetzt", "aufheben", 60min, "1 hr"}}) {
    SCOPED_TRACE(c.line);
    ConsoleFixture f;
    EXPECT_EQ(f.reply(c.line),
              std::string("\n[SUCCESS] IP ") + c.ip + " successfully blocked for " + c.shown + ".\n\n");
    auto tables = f.protection.bans.tables().lock();
    ASSERT_EQ(tables->bannedIPs.size(), 1u);
    const auto& entry = tables->bannedIPs.at(c.ip);
    EXPECT_EQ(entry.BannedUntil, f.clock.monotonicNow() + c.length);
    EXPECT_EQ(entry.Type, "Manual (Admin)");
  }
}

TEST(Dispatch, UnblockOneAndUnblockAll) {
  ConsoleFixture f;
  f.protection.bans.banIP("10.0.0.1", protection::kBanManual, "x", 1h);
  f.protection.bans.banIP("10.0.0.2", protection::kBanScanner, "y", 1h);
  EXPECT_EQ(f.reply("unblock 10.0.0.1"), "\n[SUCCESS] IP address 10.0.0.1 was successfully unblocked.\n\n");
  EXPECT_EQ(f.reply("Entsperren 10.0.0.1"), "\n[INFO] The IP address 10.0.0.1 is not currently blocked.\n\n");
  EXPECT_EQ(f.reply("ip   entsperren 10.0.0.2"), "\n[SUCCESS] IP address 10.0.0.2 was successfully unblocked.\n\n");

  for (const char* line : {"unblock ALL", "unblock alle", "entsperren alle ips", "ip entsperren all", "unblock-all",
                           "ip sperren aufheben", "sperren löschen"}) {
    SCOPED_TRACE(line);
    f.protection.bans.banIP("10.0.0.1", protection::kBanManual, "x", 1h);
    f.protection.bans.banIP("10.0.0.2", protection::kBanManual, "x", 1h);
    EXPECT_EQ(f.reply(line), "\n[SUCCESS] All IP blocks have been removed: 2 IP(s) unblocked.\n\n");
    EXPECT_TRUE(f.protection.bans.tables().lock()->bannedIPs.empty());
  }
}

TEST(Dispatch, BlockedViewListsAddressesInTextOrder) {
  ConsoleFixture f;
  f.reply("ban 10.0.0.9");
  f.reply("ban 10.0.0.10 5");
  f.clock.advance(4s);
  const std::string eq(100, '='), dash(100, '-');
  const auto until = [&](std::chrono::minutes m) { return localDateTime(f.clock.wallNow() - 4s + m).substr(11); };
  const std::string expected =
      "\n" + eq + "\n" + std::string(28, ' ') + "BLOCKED IP ADDRESSES (FAIL2BAN & RATE LIMIT)\n" + eq + "\n" +
      " Number of blocked IPs: 2\n" + dash + "\n" +
      " No.  | IP Address         | Type                 | Reason                       | Until      | Remaining\n" +
      dash + "\n" + " 1    | 10.0.0.10          | Manual (Admin)       | Manually blocked by admin... | " +
      until(5min) + "   | 4 min 56 sec\n" +
      " 2    | 10.0.0.9           | Manual (Admin)       | Manually blocked by admin... | " + until(60min) +
      "   | 59 min 56 sec\n" + eq + "\n Commands: 'ban <IP> [minutes]', 'unblock <IP>' or 'unblock all'\n" + eq +
      "\n\n";
  EXPECT_EQ(f.reply("Gesperrte IPs"), expected);
}

TEST(Dispatch, ConfigurationWordsGoToTheConfigCommandAsTyped) {
  ConsoleFixture f;
  EXPECT_EQ(f.reply("Config Set Log On"), "\n[SUCCESS] Daily file logging enabled.\n\n");
  EXPECT_TRUE(f.config.snapshot().Logging.Enabled);
  EXPECT_EQ(f.reply("configure"), configShowText(f.config.snapshot()));
  EXPECT_EQ(f.reply("einstellungen   set f2b 3 120 0"),
            "\n[ERROR] All fail2ban parameters must be positive integers.\n\n");
  EXPECT_EQ(f.reply("settings Frobnicate"),
            "\n[ERROR] Unknown config subcommand: 'frobnicate'. Type 'config help' for usage.\n\n");
}

struct DeleteAllFixture : ConsoleFixture {
  DeleteAllFixture() {
    writeFile(paths.uploads / "transfer_one.enc", std::string(1024, 'x'));
    writeFile(paths.uploads / "transfer_two.enc", std::string(2048, 'y'));
    addTransfer("token-one-1111", "transfer_one.enc", clock.wallNow(), 1024);
    addTransfer("token-two-2222", "transfer_two.enc", clock.wallNow(), 2048);
  }
};

TEST(Dispatch, DeleteAllRunsOnlyOnAConfirmingAnswer) {
  const std::string question = "Are you sure you want to delete all active transfers? (y/n): ";
  struct Case {
    std::string answer;
    bool confirms;
  };
  for (const Case& c : {Case{"J", true}, Case{"  ja  ", true}, Case{"YES", true}, Case{"y", true}, Case{"n", false},
                        Case{"nein", false}, Case{"yes please", false}, Case{"", false}, Case{"help", false}}) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    DeleteAllFixture f;
    const std::string out = f.session("delete\n" + c.answer + "\n");
    const std::string result =
        c.confirms
            ? "\n[SUCCESS] All active transfers have been deleted: 2 file(s) removed (3.00 KB storage freed).\n\n"
            : "\n[INFO] Deletion canceled.\n\n";
    // The answer is used up by the question and never runs as a command of its own.
    EXPECT_EQ(out, kPromptText + question + result + kPromptText);
    EXPECT_EQ(fs::exists(f.paths.uploads / "transfer_one.enc"), !c.confirms);
    EXPECT_EQ(f.db.table().lock()->empty(), c.confirms);
  }
}

TEST(Dispatch, DeleteAllRefusesAtTheEndOfInput) {
  DeleteAllFixture f;
  EXPECT_EQ(f.session("Löschen"), kPromptText + "Are you sure you want to delete all active transfers? (y/n): " +
                                      "\n[INFO] Deletion canceled.\n\n" + kPromptText);
  EXPECT_EQ(f.db.table().lock()->size(), 2u);
}

TEST(Dispatch, LogsClearRemovesOnlyLogFilesDirectlyInTheLogDirectory) {
  ConsoleFixture f;
  const fs::path logs = f.dir / "logs";
  fs::create_directories(logs / "archive.log");
  writeFile(logs / "quillsparrow_2026-03-01.log", std::string(1024, 'a'));
  writeFile(logs / "quillsparrow_2026-03-02.log", std::string(512, 'b'));
  writeFile(logs / "notes.txt", "keep");
  writeFile(logs / "archive.log" / "inner.log", "keep");
  // Other programs' logs in a shared directory are not ours to delete.
  for (const char* foreign : {"syslog.log", "quillsparrow_old.log", "quillsparrow_2026-03-01.log.1"})
    writeFile(logs / foreign, "keep");
  EXPECT_EQ(f.reply("logs clear"), "\n[SUCCESS] 2 log file(s) deleted (1.50 KB freed).\n\n");
  EXPECT_FALSE(fs::exists(logs / "quillsparrow_2026-03-01.log"));
  EXPECT_FALSE(fs::exists(logs / "quillsparrow_2026-03-02.log"));
  EXPECT_TRUE(fs::exists(logs / "notes.txt"));
  EXPECT_TRUE(fs::exists(logs / "archive.log" / "inner.log"));
  for (const char* foreign : {"syslog.log", "quillsparrow_old.log", "quillsparrow_2026-03-01.log.1"})
    EXPECT_TRUE(fs::exists(logs / foreign)) << foreign;
  EXPECT_EQ(f.reply("clear logs"), "\n[SUCCESS] 0 log file(s) deleted (0 B freed).\n\n");
}

TEST(Dispatch, LogsClearWithoutALogDirectoryReportsNothingDeleted) {
  ConsoleFixture f;
  f.config.update([&](Config& c) { c.Logging.LogDir = (f.dir / "missing").string(); });
  EXPECT_EQ(f.reply("logs delete"), "\n[SUCCESS] 0 log file(s) deleted (0 B freed).\n\n");
}

TEST(Dispatch, ManualCleanupRemovesExpiredEntriesAndOldOrphansOnly) {
  ConsoleFixture f;
  const auto now = f.clock.wallNow();
  writeFile(f.paths.uploads / "transfer_expired.enc", std::string(2048, 'e'));
  writeFile(f.paths.uploads / "transfer_fresh.enc", std::string(10, 'f'));
  writeFile(f.paths.uploads / "transfer_orphan.enc", std::string(1024, 'o'));
  writeFile(f.paths.uploads / "transfer_young.enc", std::string(100, 'y'));
  writeFile(f.paths.uploads / "notes.txt", "not ours");
  f.addTransfer("expired-token-1", "transfer_expired.enc", now - 24h - 1ns, 2048);
  f.addTransfer("fresh-token-222", "transfer_fresh.enc", now - 24h, 10);
  setMtime(f.paths.uploads / "transfer_orphan.enc", now - 301s);
  setMtime(f.paths.uploads / "transfer_young.enc", now - 299s);
  setMtime(f.paths.uploads / "notes.txt", now - 48h);

  EXPECT_EQ(f.reply("Aufräumen"),
            "\n[CLEANUP] Manual cleanup executed: 1 expired, 1 orphaned file(s) deleted (3.00 KB freed).\n\n");
  EXPECT_FALSE(fs::exists(f.paths.uploads / "transfer_expired.enc"));
  EXPECT_FALSE(fs::exists(f.paths.uploads / "transfer_orphan.enc"));
  for (const char* kept : {"transfer_fresh.enc", "transfer_young.enc", "notes.txt"})
    EXPECT_TRUE(fs::exists(f.paths.uploads / kept)) << kept;
  EXPECT_EQ(f.db.table().lock()->count("expired-token-1"), 0u);
  EXPECT_EQ(f.db.table().lock()->count("fresh-token-222"), 1u);
  EXPECT_THAT(f.capture.messages("CLEANUP-MANUAL"), ::testing::Contains("Starting manual cleanup..."));
}

TEST(ConsoleLoop, BlankLinesOnlyShowANewPrompt) {
  ConsoleFixture f;
  EXPECT_EQ(f.session("\n   \n\t\r\n"), kPromptText + kPromptText + kPromptText + kPromptText);
}

TEST(ConsoleLoop, ExitPrintsTheStopLineTriggersShutdownOnceAndPromptsAgain) {
  ConsoleFixture f;
  EXPECT_EQ(f.session("exit\n"), kPromptText + "\n[STOP] Shutting down server...\n" + kPromptText);
  EXPECT_EQ(f.shutdowns, 1);

  ConsoleServices withoutShutdown = f.services();
  withoutShutdown.requestShutdown = nullptr;
  std::istringstream in("quit\n");
  std::string out;
  startCLI(withoutShutdown, in, [&out](std::string_view s) { out += s; });
  EXPECT_EQ(out, kPromptText + "\n[STOP] Shutting down server...\n" + kPromptText);
}

TEST(ConsoleLoop, OverlongLineEndsTheConsoleWithAWarning) {
  ConsoleFixture f;
  const std::string out = f.session("help\n" + std::string(LineReader::kMaxLineBytes, 'a') + "\nhelp\n");
  EXPECT_EQ(out, kPromptText + helpText() + kPromptText);
  EXPECT_THAT(f.capture.messages("CLI-WARN"),
              ::testing::ElementsAre(
                  "Input scanner terminated with error: line too long (more than 65536 bytes with its line feed)"));
  // The console is gone, so the warning does not redraw a prompt.
  EXPECT_THAT(f.capture.text(), ::testing::Not(HasSubstr(kPromptText)));
}

TEST(ConsoleLoop, EndOfInputEndsTheConsoleSilently) {
  ConsoleFixture f;
  EXPECT_EQ(f.session("help"), kPromptText + helpText() + kPromptText);
  EXPECT_TRUE(f.capture.messages("CLI-WARN").empty());
  f.capture.log().log("DB", "after the console");
  EXPECT_THAT(f.capture.text(), StartsWith("["));  // no prompt redraw once the console has ended
}

TEST(ConsoleLoop, LogLineWhilePromptShowsRedrawsThePromptButNotWhileACommandRuns) {
  ConsoleFixture f;
  int reads = 0;
  // Another task logs while the console waits for its first line; the ban itself logs while it runs.
  LineReader reader([&](char* buf, std::size_t n) -> Result<std::size_t> {
    if (reads++ > 0) return 0;
    f.capture.log().log("DB", "while waiting");
    const std::string line = "ban 192.0.2.5\n";
    const std::size_t len = std::min(n, line.size());
    line.copy(buf, len);
    return len;
  });
  std::string out;
  Console(f.services(), [&out](std::string_view s) { out += s; }).run(reader);
  const std::string logged = f.capture.text();
  EXPECT_THAT(logged, StartsWith("\r\x1b[K["));
  EXPECT_THAT(logged, HasSubstr("] [DB       ] while waiting\n" + kPromptText + "["));
  EXPECT_THAT(logged, HasSubstr("] [FAIL2BAN ] IP 192.0.2.5 blocked for 1 hr [Manual (Admin)]. Reason: "
                                "Manually blocked by administrator\n"));
  EXPECT_THAT(logged, ::testing::EndsWith("Manually blocked by administrator\n"));
  EXPECT_EQ(out, kPromptText + "\n[SUCCESS] IP 192.0.2.5 successfully blocked for 1 hr.\n\n" + kPromptText);
}

}  // namespace
}  // namespace qs::console::testing
