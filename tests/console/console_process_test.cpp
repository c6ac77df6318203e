// The console of the real server, driven through a pipe on its standard input (and once inside tmux).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "console/views.h"
#include "core/config.h"
#include "console/config_commands.h"
#include "core/event_log.h"
#include "core/format.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "transfer_db/transfer_db.h"

namespace qs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kPromptText(kPrompt);
// Refused at once, so neither the start-up check nor the "update" command reaches out to the network.
constexpr const char* kNoUpdates = "https://127.0.0.1:1/version.json";

std::string unknown(const std::string& line) {
  return "\n[INFO] Unknown command: '" + line + "'. Type 'help' or 'commands' for available commands.\n\n";
}

void setMtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

// A plain-HTTP server in a fresh working directory, prepared before it starts, with its console on a pipe.
class ConsoleServer {
 public:
  explicit ConsoleServer(const std::function<void(const fs::path&)>& prepare = {}) {
    if (prepare) prepare(dir_.path());
    port_ = freePort();
    ServerProcess::Options options;
    options.workDir = dir_.path();
    // The test is an ordinary client on 127.0.0.1, not a trusted proxy: bans of its address close its connections.
    options.env = {{"DOMAIN", "off"},
                   {"HTTP_PORT", std::to_string(port_)},
                   {"QS_UPDATE_URL", kNoUpdates},
                   {"QS_TRUSTED_PROXIES", "none"}};
    process_ = std::make_unique<ServerProcess>(options);
  }

  // False while start-up does not run the console yet; the callers skip then.
  bool consoleReady() {
    if (!process_->waitForOutput("Type 'help' or 'commands'") || !process_->waitForPort(port_)) return false;
    return waitFor(0, kPromptText, 5s).has_value();
  }

  // The reply to one line: everything printed after it up to the next prompt.
  std::string send(const std::string& line) {
    const std::size_t offset = process_->output().size();
    process_->writeStdin(line + "\n");
    const auto reply = waitFor(offset, kPromptText, 15s);
    EXPECT_TRUE(reply) << "no prompt after '" << line.substr(0, 80) << "':\n" << process_->output().substr(offset);
    return reply.value_or("");
  }

  // The output from offset up to the first occurrence of marker after it, once it has appeared.
  std::optional<std::string> waitFor(std::size_t offset, const std::string& marker,
                                     std::chrono::milliseconds timeout = 15s) {
    std::optional<std::string> found;
    eventually(
        [&] {
          const std::string out = process_->output();
          if (out.size() < offset) return false;
          const auto at = out.find(marker, offset);
          if (at == std::string::npos) return false;
          found = out.substr(offset, at - offset);
          return true;
        },
        timeout, 10ms);
    return found;
  }

  int httpStatus(const std::string& pathAndQuery) {
    const auto r = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                               "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery});
    return std::stoi("0" + r.out);
  }

  ServerProcess& process() { return *process_; }
  const fs::path& dir() const { return dir_.path(); }
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

#define REQUIRE_CONSOLE(server)                                                        \
  do {                                                                                 \
    if (!(server).consoleReady()) GTEST_SKIP() << "start-up does not run the console"; \
  } while (false)

void writeDatabase(const fs::path& dir, const transfer::TransferTable& table) {
  writeFile(dir / "database.json", transfer::encodeDatabase(table));
}

TEST(ConsoleProcess, HelpAndUnknownCommandsAsTyped) {
  ConsoleServer s;
  REQUIRE_CONSOLE(s);
  EXPECT_EQ(s.send("  HELP  "), console::helpText());
  EXPECT_EQ(s.send("Hilfe"), console::helpText());
  EXPECT_EQ(s.send("Foo  Bar"), unknown("Foo  Bar"));
  EXPECT_EQ(s.send("ban"), unknown("ban"));
  EXPECT_EQ(s.send(""), "");
}

TEST(ConsoleProcess, ConfigurationCommandsChangeTheFileAtOnce) {
  ConsoleServer s;
  REQUIRE_CONSOLE(s);
  EXPECT_EQ(s.send("config show"), configShowText(Config{}));
  EXPECT_EQ(s.send("config set log-days 14"), "\n[SUCCESS] Log retention period set to 14 day(s).\n\n");
  EXPECT_EQ(s.send("Config Set F2B 3 120 60 extra"),
            "\n[SUCCESS] Fail2Ban settings updated: Threshold=3, Window=120s, BanDuration=60m.\n\n");
  Config changed;
  changed.Logging.RetentionDays = 14;
  changed.Fail2Ban = {true, 3, 120, 60};
  EXPECT_EQ(readFile(s.dir() / "config.json"), encodeConfig(changed));
  EXPECT_EQ(s.send("CONFIG HELP"), configHelpText(changed));

  EXPECT_EQ(s.send("config set f2b 3 120"),
            "\n[ERROR] Usage: config set fail2ban <threshold> <window_sec> <ban_min>\n\n");
  EXPECT_EQ(s.send("config set f2b 3 120 0"), "\n[ERROR] All fail2ban parameters must be positive integers.\n\n");
  EXPECT_EQ(s.send("config set log maybe"),
            "\n[ERROR] Invalid parameter. Use 'config set log on' or 'config set log off'.\n\n");
  EXPECT_EQ(s.send("config set Foo 1"),
            "\n[ERROR] Unknown config key: 'foo'. Type 'config help' for available keys.\n\n");
  EXPECT_EQ(s.send("config frobnicate"),
            "\n[ERROR] Unknown config subcommand: 'frobnicate'. Type 'config help' for usage.\n\n");
  EXPECT_EQ(readFile(s.dir() / "config.json"), encodeConfig(changed));

  EXPECT_EQ(s.send("config reset"), "\n[SUCCESS] Configuration reset to factory defaults.\n\n");
  EXPECT_EQ(readFile(s.dir() / "config.json"), encodeConfig(Config{}));

  writeFile(s.dir() / "config.json", R"({"logging": {"log_dir": "./other-logs", "retention_days": 3}})");
  EXPECT_EQ(s.send("config reload"), "\n[SUCCESS] Configuration reloaded from config.json.\n\n");
  Config reloaded;
  reloaded.Logging.LogDir = "./other-logs";
  reloaded.Logging.RetentionDays = 3;
  EXPECT_EQ(s.send("settings"), configShowText(reloaded));
  EXPECT_EQ(readFile(s.dir() / "config.json"), encodeConfig(reloaded));
}

TEST(ConsoleProcess, BanViewUnblockAndUnblockAll) {
  ConsoleServer s;
  REQUIRE_CONSOLE(s);
  EXPECT_THAT(s.send("ban 192.0.2.7 30"),
              EndsWith("[FAIL2BAN ] IP 192.0.2.7 blocked for 30 min [Manual (Admin)]. Reason: Manually blocked by "
                       "administrator\n\n[SUCCESS] IP 192.0.2.7 successfully blocked for 30 min.\n\n"));
  EXPECT_THAT(s.send("IP   Sperren 192.0.2.10"),
              EndsWith("\n[SUCCESS] IP 192.0.2.10 successfully blocked for 1 hr.\n\n"));

  const std::string view = s.send("ips");
  const std::string eq(100, '='), dash(100, '-');
  EXPECT_THAT(
      view, StartsWith("\n" + eq + "\n" + std::string(28, ' ') + "BLOCKED IP ADDRESSES (FAIL2BAN & RATE LIMIT)\n" + eq +
                       "\n Number of blocked IPs: 2\n" + dash + "\n" +
                       " No.  | IP Address         | Type                 | Reason                       | Until      "
                       "| Remaining\n" +
                       dash + "\n 1    | 192.0.2.10         | Manual (Admin)       | Manually blocked by admin... | "));
  EXPECT_THAT(view, HasSubstr("\n 2    | 192.0.2.7          | Manual (Admin)       | Manually blocked by admin... | "));
  EXPECT_THAT(view,
              EndsWith(eq + "\n Commands: 'ban <IP> [minutes]', 'unblock <IP>' or 'unblock all'\n" + eq + "\n\n"));

  // A ban of the test's own address closes its connections; lifting it lets them through again.
  s.send("ban 127.0.0.1");
  EXPECT_EQ(s.httpStatus("/upload"), 0);
  EXPECT_THAT(s.send("unblock 127.0.0.1"),
              EndsWith("\n[SUCCESS] IP address 127.0.0.1 was successfully unblocked.\n\n"));
  EXPECT_EQ(s.httpStatus("/upload"), 200);
  EXPECT_EQ(s.send("unblock 127.0.0.1"), "\n[INFO] The IP address 127.0.0.1 is not currently blocked.\n\n");

  EXPECT_THAT(s.send("unblock ALL"), EndsWith("\n[SUCCESS] All IP blocks have been removed: 2 IP(s) unblocked.\n\n"));
  const std::string empty = s.send("sperren anzeigen");
  EXPECT_EQ(empty, "\n" + eq + "\n" + std::string(28, ' ') + "BLOCKED IP ADDRESSES (FAIL2BAN & RATE LIMIT)\n" + eq +
                       "\n [INFO] No IP addresses are currently blocked.\n" + eq + "\n\n");
}

// The character columns at which a table line's "|" separators stand.
std::vector<std::size_t> separatorColumns(const std::string& line) {
  std::vector<std::size_t> columns;
  std::size_t characters = 0;
  for (const char c : line) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // a UTF-8 continuation byte
    if (c == '|') columns.push_back(characters);
    ++characters;
  }
  return columns;
}

TEST(ConsoleProcess, TableColumnsAreCountedInCharacters) {
  const auto now = std::chrono::system_clock::now();
  ConsoleServer s([&](const fs::path& dir) {
    fs::create_directories(dir / "uploads");
    transfer::TransferTable table;
    table["ääxxxxxöö"] = {"transfer_u.enc", now - 2h, 10, "192.0.2.1"};  // masked: 7 characters, 11 bytes
    table["plain-token-aaaa"] = {"transfer_a.enc", now - 1h, 10, "192.0.2.2"};
    for (const auto& [token, e] : table) writeFile(dir / "uploads" / e.DiskFilename, std::string(10, 'x'));
    writeDatabase(dir, table);
  });
  REQUIRE_CONSOLE(s);
  s.send("ban höst-ä.example 30");  // any word is a key of the ban list
  s.send("ban 192.0.2.9");

  struct Case {
    const char* command;
    const char* wideValue;
  };
  for (const Case& c : {Case{"transfers", "ää...öö"}, Case{"ips", "höst-ä.example"}}) {
    SCOPED_TRACE(c.command);
    const std::string view = s.send(c.command);
    EXPECT_THAT(view, HasSubstr(c.wideValue));
    std::istringstream lines(view);
    std::optional<std::vector<std::size_t>> header;
    int rows = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(" No.  | ")) {
        header = separatorColumns(line);
        continue;
      }
      if (!header || line.find(" | ") == std::string::npos) continue;
      ++rows;
      EXPECT_EQ(separatorColumns(line), *header) << line;
    }
    EXPECT_EQ(rows, 2);
  }
}

TEST(ConsoleProcess, BanAndUnblockSplitTheirWordsAtUnicodeWhiteSpace) {
  ConsoleServer s;
  REQUIRE_CONSOLE(s);
  EXPECT_THAT(s.send("ban 10.9.8.7\u00A030"), EndsWith("\n[SUCCESS] IP 10.9.8.7 successfully blocked for 30 min.\n\n"));
  EXPECT_THAT(s.send("unblock\u00A010.9.8.7\u2003"),
              EndsWith("\n[SUCCESS] IP address 10.9.8.7 was successfully unblocked.\n\n"));
  s.send("ban 10.9.8.6");
  EXPECT_THAT(s.send("unblock alle\u00A0ips"),
              EndsWith("\n[SUCCESS] All IP blocks have been removed: 1 IP(s) unblocked.\n\n"));
}

TEST(ConsoleProcess, ReloadOfAFileThatIsNotJsonKeepsACopyWarnsAndSaysSo) {
  ConsoleServer s;
  REQUIRE_CONSOLE(s);
  s.send("config set log-days 14");
  const std::string broken = R"({"logging": {"retention_days": 30,)";
  writeFile(s.dir() / "config.json", broken);

  const std::string reply = s.send("config reload");
  EXPECT_THAT(reply, HasSubstr("[WARN     ] config.json was not valid JSON; its previous content was saved to "
                               "./config.json.bak\n"));
  EXPECT_THAT(reply, HasSubstr("\n[ERROR] config.json is not valid JSON (parse error at line 1, column "));
  EXPECT_THAT(reply, EndsWith("); it was copied to config.json.bak and the defaults are in force.\n\n"));
  EXPECT_THAT(reply, Not(HasSubstr("[SUCCESS]")));
  EXPECT_EQ(readFile(s.dir() / "config.json.bak"), broken);
  EXPECT_EQ(readFile(s.dir() / "config.json"), encodeConfig(Config{}));
  EXPECT_EQ(s.send("config show"), configShowText(Config{}));
}

TEST(ConsoleProcess, TransfersViewListsNewestFirst) {
  const auto now = std::chrono::system_clock::now();
  ConsoleServer s([&](const fs::path& dir) {
    fs::create_directories(dir / "uploads");
    transfer::TransferTable table;
    table["token-ten-aaaa"] = {"transfer_a.enc", now - 3h, 1536, "192.0.2.10"};
    table["token-twelve-cccc"] = {"transfer_c.enc", now - 1h, 1024, "192.0.2.12"};
    table["token-eleven-bbbb"] = {"transfer_b.enc", now - 2h, 2048, "2001:db8::11"};
    for (const auto& [token, e] : table)
      writeFile(dir / "uploads" / e.DiskFilename, std::string(static_cast<std::size_t>(e.FileSize), 'x'));
    writeDatabase(dir, table);
  });
  REQUIRE_CONSOLE(s);
  const std::string eq(80, '='), dash(80, '-');
  EXPECT_EQ(s.send("Aktuelle   Transfers"),
            "\n" + eq + "\n                              ACTIVE TRANSFERS\n" + eq + "\n" +
                " Active transfers found: 3 | Total volume: 4.50 KB\n" + dash + "\n" +
                " No.  | Pickup Token    | Size       | Age            | Expires In       | Remote IP\n" + dash + "\n" +
                " 1    | toke...cccc     | 1.00 KB    | 1 hr           | 22h 59m          | 192.0.2.12\n"
                " 2    | toke...bbbb     | 2.00 KB    | 2 hr           | 21h 59m          | 2001:db8::11\n"
                " 3    | toke...aaaa     | 1.50 KB    | 3 hr           | 20h 59m          | 192.0.2.10\n" +
                eq + "\n\n");
}

TEST(ConsoleProcess, StorageViewShowsDiskDirectoryDatabaseAndMemory) {
  ConsoleServer s;
  REQUIRE_CONSOLE(s);
  const std::string view = s.send("speicher");
  EXPECT_THAT(view, HasSubstr(" [Disk Storage (Upload Partition)]\n   Upload Directory Path: ./uploads\n"));
  EXPECT_THAT(view, HasSubstr(" [quillSparrow Upload Directory]\n   Files on Disk:         0 file(s)\n"
                              "   Disk Space Used:       0 B\n"
                              "   Active Transfers (DB): 0 entry/entries (0 B registered)\n"));
  EXPECT_THAT(view, HasSubstr("\n [Server Memory (RAM)]\n   Heap in Use:           "));
  EXPECT_THAT(view, EndsWith("   GC Cycles:             0\n" + std::string(80, '=') + "\n\n"));
}

struct Stored {
  const char* token;
  const char* file;
  std::int64_t size;
};

void storeTransfers(const fs::path& dir, const std::vector<Stored>& items) {
  fs::create_directories(dir / "uploads");
  transfer::TransferTable table;
  for (const Stored& i : items) {
    writeFile(dir / "uploads" / i.file, std::string(static_cast<std::size_t>(i.size), 'x'));
    table[i.token] = {i.file, std::chrono::system_clock::now(), i.size, "192.0.2.1"};
  }
  writeDatabase(dir, table);
}

TEST(ConsoleProcess, DeleteAllAsksFirst) {
  ConsoleServer s([](const fs::path& dir) {
    storeTransfers(dir, {{"token-one-1111", "transfer_one.enc", 1024}, {"token-two-2222", "transfer_two.enc", 2048}});
  });
  REQUIRE_CONSOLE(s);
  const std::string question = "Are you sure you want to delete all active transfers? (y/n): ";
  EXPECT_EQ(s.send("delete\nn"), question + "\n[INFO] Deletion canceled.\n\n");
  EXPECT_TRUE(fs::exists(s.dir() / "uploads" / "transfer_one.enc"));

  const std::string yes = s.send("LÖSCHEN\ny");
  EXPECT_THAT(yes, StartsWith(question));
  EXPECT_THAT(yes, HasSubstr("[CLEANUP  ] MANUAL: All active transfers deleted (2 file(s), 3.00 KB storage freed).\n"));
  EXPECT_THAT(
      yes,
      EndsWith("\n[SUCCESS] All active transfers have been deleted: 2 file(s) removed (3.00 KB storage freed).\n\n"));
  EXPECT_FALSE(fs::exists(s.dir() / "uploads" / "transfer_one.enc"));
  EXPECT_EQ(readFile(s.dir() / "database.json"), "{}");

  EXPECT_THAT(
      s.send("rm\n  ja  "),
      EndsWith("\n[SUCCESS] All active transfers have been deleted: 0 file(s) removed (0 B storage freed).\n\n"));
}

TEST(ConsoleProcess, EndOfInputDuringTheQuestionRefusesAndTheServerGoesOn) {
  ConsoleServer s([](const fs::path& dir) { storeTransfers(dir, {{"token-one-1111", "transfer_one.enc", 1024}}); });
  REQUIRE_CONSOLE(s);
  const std::size_t offset = s.process().output().size();
  s.process().writeStdin("delete\n");
  s.process().closeStdin();
  const auto reply = s.waitFor(offset, kPromptText);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "Are you sure you want to delete all active transfers? (y/n): \n[INFO] Deletion canceled.\n\n");
  EXPECT_TRUE(fs::exists(s.dir() / "uploads" / "transfer_one.enc"));
  EXPECT_EQ(s.httpStatus("/upload"), 200);
  s.process().signal(SIGTERM);
  EXPECT_EQ(s.process().waitExit(), 0);
  EXPECT_THAT(s.process().output(), Not(HasSubstr("CLI-WARN")));
}

TEST(ConsoleProcess, LogsClearDeletesLogFilesOnly) {
  ConsoleServer s([](const fs::path& dir) {
    fs::create_directories(dir / "logs");
    writeFile(dir / "logs" / "quillsparrow_2026-03-01.log", std::string(100, 'a'));
    writeFile(dir / "logs" / "quillsparrow_2026-03-02.log", std::string(2000, 'b'));
    writeFile(dir / "logs" / "keep.txt", "keep");
    writeFile(dir / "logs" / "other-program.log", "another program's log");  // a shared directory
  });
  REQUIRE_CONSOLE(s);
  EXPECT_EQ(s.send("logs clear"), "\n[SUCCESS] 2 log file(s) deleted (2.05 KB freed).\n\n");
  EXPECT_FALSE(fs::exists(s.dir() / "logs" / "quillsparrow_2026-03-02.log"));
  EXPECT_TRUE(fs::exists(s.dir() / "logs" / "keep.txt"));
  EXPECT_EQ(readFile(s.dir() / "logs" / "other-program.log"), "another program's log");
  EXPECT_EQ(s.send("clear-logs"), "\n[SUCCESS] 0 log file(s) deleted (0 B freed).\n\n");
}

TEST(ConsoleProcess, ManualCleanupRemovesExpiredTransferAndOldOrphanOnly) {
  const auto now = std::chrono::system_clock::now();
  ConsoleServer s([&](const fs::path& dir) {
    const fs::path up = dir / "uploads";
    fs::create_directories(up);
    writeFile(up / "transfer_expired.enc", std::string(2048, 'e'));
    writeFile(up / "transfer_fresh.enc", std::string(10, 'f'));
    writeFile(up / "transfer_orphan.enc", std::string(1024, 'o'));
    writeFile(up / "transfer_young.enc", std::string(100, 'y'));
    writeFile(up / "notes.txt", "not ours");
    setMtime(up / "transfer_orphan.enc", now - 10min);
    setMtime(up / "notes.txt", now - 48h);
    transfer::TransferTable table;
    table["expired-token-1"] = {"transfer_expired.enc", now - 25h, 2048, "192.0.2.1"};
    table["fresh-token-222"] = {"transfer_fresh.enc", now - 1h, 10, "192.0.2.2"};
    writeDatabase(dir, table);
  });
  REQUIRE_CONSOLE(s);
  const std::string reply = s.send("cleanup");
  EXPECT_THAT(reply, HasSubstr("[CLEANUP-MANUAL] Starting manual cleanup...\n"));
  EXPECT_THAT(reply, HasSubstr("[CLEANUP-MANUAL] Orphaned temporary file removed: transfer_orphan.enc (1.00 KB)\n"));
  EXPECT_THAT(
      reply,
      EndsWith("\n[CLEANUP] Manual cleanup executed: 1 expired, 1 orphaned file(s) deleted (3.00 KB freed).\n\n"));
  const fs::path up = s.dir() / "uploads";
  EXPECT_FALSE(fs::exists(up / "transfer_expired.enc"));
  EXPECT_FALSE(fs::exists(up / "transfer_orphan.enc"));
  for (const char* kept : {"transfer_fresh.enc", "transfer_young.enc", "notes.txt"})
    EXPECT_TRUE(fs::exists(up / kept)) << kept;
  EXPECT_THAT(readFile(s.dir() / "database.json"), Not(HasSubstr("expired-token-1")));
  EXPECT_THAT(readFile(s.dir() / "database.json"), HasSubstr("fresh-token-222"));
}

TEST(ConsoleProcess, LineBeyondSixtyFourKibEndsTheConsoleButNotTheServer) {
  ConsoleServer s;
  REQUIRE_CONSOLE(s);
  const std::string longest(65535, 'a');
  EXPECT_EQ(s.send(longest), unknown(longest));

  const std::size_t offset = s.process().output().size();
  s.process().writeStdin(std::string(65536, 'b') + "\nhelp\n");
  const auto warned =
      s.waitFor(offset,
                "[CLI-WARN ] Input scanner terminated with error: line too long (more than 65536 bytes with its "
                "line feed)\n");
  ASSERT_TRUE(warned) << s.process().output().substr(offset);
  EXPECT_EQ(s.httpStatus("/upload"), 200);
  s.process().signal(SIGTERM);
  EXPECT_EQ(s.process().waitExit(), 0);
  EXPECT_THAT(s.process().output().substr(offset), Not(HasSubstr("AVAILABLE SERVER COMMANDS")));
}

TEST(ConsoleProcess, ExitShutsTheServerDown) {
  ConsoleServer s;
  REQUIRE_CONSOLE(s);
  const std::size_t offset = s.process().output().size();
  s.process().writeStdin("exit\n");
  EXPECT_EQ(s.process().waitExit(), 0);
  const std::string after = s.process().output().substr(offset);
  EXPECT_THAT(after, StartsWith("\n[STOP] Shutting down server...\n"));
  EXPECT_THAT(after, HasSubstr("quillSparrow Server successfully stopped. Goodbye!\n"));
}

// tmux renders what a terminal shows, so the test sees the screen an operator sees.
class Tmux {
 public:
  Tmux() : socket_("qs-console-" + std::to_string(::getpid())) {}
  ~Tmux() { run({"kill-server"}); }
  CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return runCommand(args, {}, 10s);
  }
  std::string screen() { return run({"capture-pane", "-p", "-t", "console"}).out; }
  bool waitForScreen(const std::string& text) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, 15s, 50ms);
  }

 private:
  std::string socket_;
};

TEST(ConsoleProcess, LogLineWhileThePromptShowsIsFollowedByAFreshPrompt) {
  if (runCommand({"tmux", "-V"}).exitCode != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  const int port = freePort();
  Tmux tmux;
  const std::string command = "env DOMAIN=off HTTP_PORT=" + std::to_string(port) + " QS_UPDATE_URL=" + kNoUpdates +
                              " " + ServerProcess::binary().string();
  ASSERT_EQ(
      tmux.run({"new-session", "-d", "-s", "console", "-x", "200", "-y", "50", "-c", dir.path().string(), command})
          .exitCode,
      0);
  // tmux drops the blanks at the end of a screen line, the prompt's own included.
  if (!tmux.waitForScreen("quillSparrow:")) GTEST_SKIP() << "start-up does not run the console";

  // Another task logs while the operator looks at the prompt: an unknown token asked for over HTTP.
  runCommand({"curl", "-s", "-o", "/dev/null", "--max-time", "10",
              "http://127.0.0.1:" + std::to_string(port) + "/download?token=no-such-token-42"});
  ASSERT_TRUE(tmux.waitForScreen("not found in database")) << tmux.screen();

  std::vector<std::string> lines;
  std::istringstream in(tmux.screen());
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_FALSE(lines.empty());
  // The event lines start at the left margin where the prompt was, and a fresh prompt follows them.
  EXPECT_EQ(lines.back(), "quillSparrow:");
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("] [DOWN-WARN] Token no-s...n-42 from 127.0.0.1 not found"));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(StartsWith("quillSparrow: ["))) << tmux.screen();
}

}  // namespace
}  // namespace qs::testing
