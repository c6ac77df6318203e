#include "console/views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace qs::console {
namespace {

using namespace std::chrono_literals;
using transfer::FileEntry;
using transfer::TransferTable;

const std::string kEq(80, '=');
const std::string kDash(80, '-');

TEST(HelpView, IsTheFixedFiftyThreeLineScreen) {
  const std::string expected =
      "\n" + kEq + "\n" + "                           AVAILABLE SERVER COMMANDS\n" + kEq + "\n" +
      "  help / commands / ?             - Show this list of available commands\n"
      "    (Aliases: 'hilfe', 'befehle', 'befehlsliste')\n"
      "\n"
      "  clear / cls                     - Clear the console screen\n"
      "    (Aliases: 'clr', 'clear-screen', 'bildschirm leeren')\n"
      "\n"
      "  transfers / list / status       - List all active file transfers and stored files\n"
      "    (Aliases: 'ls', 'aktuelle transfers', 'transfers anzeigen')\n"
      "\n"
      "  storage / memory / disk         - Show disk partition, upload folder, and RAM usage\n"
      "    (Aliases: 'speicher', 'df', 'ram')\n"
      "\n"
      "  blocked / ips / fail2ban        - List all currently blocked IP addresses\n"
      "    (Aliases: 'gesperrte ips', 'sperren')\n"
      "\n"
      "  ban <IP> [minutes]              - Manually block an IP address (default: 60 min)\n"
      "    (Aliases: 'block <IP>', 'ip sperren <IP>', 'sperren <IP>')\n"
      "\n"
      "  unblock <IP>                    - Unblock a specific IP address\n"
      "    (Aliases: 'ip entsperren <IP>', 'entsperren <IP>')\n"
      "\n"
      "  unblock all                     - Unblock ALL currently blocked IP addresses\n"
      "    (Aliases: 'alle entsperren', 'alle ips entsperren')\n"
      "\n"
      "  cleanup / clean                 - Manually trigger cleanup for expired/orphaned files\n"
      "    (Aliases: 'aufräumen', 'aufraeumen')\n"
      "\n"
      "  delete / remove                 - Delete ALL active transfers (prompts confirmation)\n"
      "    (Aliases: 'del', 'rm', 'purge', 'delete-all', 'löschen', 'transfers löschen')\n"
      "\n"
      "  config show                     - Show active configuration (Logging, Fail2Ban, Limits)\n"
      "  config help                     - Show config syntax, explanation, and current settings\n"
      "  config set log <on|off>         - Enable or disable daily log files\n"
      "  config set log-days <days>      - Set log retention in days\n"
      "  config set fail2ban <t> <w> <b> - Set Fail2Ban threshold, window (s), and ban (min)\n"
      "  config set uploadlimit <m> <w> <b>   - Set Upload Limit max req, window (s), and block (min)\n"
      "  config set downloadlimit <m> <w> <b> - Set Download 404 Limit max attempts, window (s), block (min)\n"
      "  config reload                   - Reload configuration from config.json\n"
      "  config reset                    - Reset configuration to factory defaults\n"
      "\n"
      "  logs clear                      - Immediately delete all log files and report freed space\n"
      "\n"
      "  update                          - Check online for newer server version\n"
      "  upgrade                         - Automatically upgrade and restart server (compiled binary)\n"
      "\n"
      "  exit / quit / stop / q          - Gracefully shut down the server\n"
      "    (Aliases: 'shutdown', 'beenden')\n" +
      kEq + "\n\n";
  EXPECT_EQ(helpText(), expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 53);
}

TEST(TransfersView, EmptyTableShowsOnlyTheNotice) {
  EXPECT_EQ(transfersView({}, std::chrono::system_clock::now()),
            "\n" + kEq + "\n                              ACTIVE TRANSFERS\n" + kEq + "\n" +
                " [INFO] No active file transfers currently stored on the server.\n" + kEq + "\n\n");
}

TEST(TransfersView, NewestFirstNumberedWithAgeAndRemainingTime) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56)) + 13h;
  TransferTable table;
  table["tok10000aaaa"] = FileEntry{"transfer_a.enc", now - 3h, 1536, "192.0.2.10"};
  table["tok12000cccc"] = FileEntry{"transfer_c.enc", now - 1h - 30s, 1024, "192.0.2.12"};
  table["tok11000bbbb"] = FileEntry{"transfer_b.enc", now - 2h + 5min, 3LL << 30, "2001:db8::11"};
  const std::string expected =
      "\n" + kEq + "\n                              ACTIVE TRANSFERS\n" + kEq + "\n" +
      " Active transfers found: 3 | Total volume: 3.00 GB\n" + kDash + "\n" +
      " No.  | Pickup Token    | Size       | Age            | Expires In       | Remote IP\n" + kDash + "\n" +
      " 1    | tok1...cccc     | 1.00 KB    | 1 hr           | 22h 59m          | 192.0.2.12\n"
      " 2    | tok1...bbbb     | 3.00 GB    | 1h 55m         | 22h 05m          | 2001:db8::11\n"
      " 3    | tok1...aaaa     | 1.50 KB    | 3 hr           | 21 hr            | 192.0.2.10\n" +
      kEq + "\n\n";
  EXPECT_EQ(transfersView(table, now), expected);
}

TEST(TransfersView, OverdueEntryHasNoTimeLeftAndFutureEntryMoreThanADay) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
  TransferTable table;
  table["overdue-token"] = FileEntry{"transfer_o.enc", now - 30h, 10, "192.0.2.1"};
  table["future-token1"] = FileEntry{"transfer_f.enc", now + 90min, 20, "192.0.2.2"};
  const std::string view = transfersView(table, now);
  EXPECT_THAT(view, ::testing::HasSubstr(
                        " 1    | futu...ken1     | 20 B       | < 1 min        | 25h 30m          | 192.0.2.2\n"));
  EXPECT_THAT(view, ::testing::HasSubstr(
                        " 2    | over...oken     | 10 B       | 30 hr          | < 1 min          | 192.0.2.1\n"));
  // The volume is what the table recorded, whatever is on disk.
  EXPECT_THAT(view, ::testing::HasSubstr(" Active transfers found: 2 | Total volume: 30 B\n"));
}

StorageFigures figures(std::uint64_t total, std::uint64_t available) {
  StorageFigures f{"./uploads",
                   storage::usageFrom({total, available, available}),
                   storage::DirUsage{2, 3072},
                   MemoryFigures{5 << 20, 12 << 20, 0},
                   1,
                   2048};
  return f;
}

TEST(TransfersView, UploadsInProgressAreCountedOnALineOfTheirOwn) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
  TransferTable table;
  table["tok10000aaaa"] = FileEntry{"transfer_a.enc", now - 3h, 1536, "192.0.2.10"};
  const InProgressFigures two{2, 3 << 20, 10 << 20};
  for (const TransferTable& t : {TransferTable{}, table}) {
    SCOPED_TRACE(t.size());
    const std::string view = transfersView(t, now, two);
    EXPECT_THAT(view, ::testing::HasSubstr(" Uploads in progress: 2 (3.00 MB of 10.00 MB received)\n" + kEq + "\n"));
    EXPECT_EQ(transfersView(t, now, InProgressFigures{}).find("in progress"), std::string::npos);
  }
  StorageFigures f = figures(100ULL << 30, 25ULL << 30);
  f.inProgress = two;
  EXPECT_THAT(storageView(f),
              ::testing::HasSubstr("   Active Transfers (DB): 1 entry/entries (2.00 KB registered)\n"
                                   "   Uploads in Progress:   2 upload(s) (3.00 MB of 10.00 MB received)\n"
                                   "\n [Server Memory (RAM)]"));
}

TEST(StorageView, FullScreen) {
  const std::string expected = "\n" + kEq + "\n                          STORAGE & SYSTEM STATUS\n" + kEq + "\n" +
                               " [Disk Storage (Upload Partition)]\n"
                               "   Upload Directory Path: ./uploads\n"
                               "   Total Disk Capacity:   100.00 GB\n"
                               "   Free Disk Space:       25.00 GB (25.0% free)\n"
                               "   Used Disk Space:       75.00 GB (75.0% used)\n"
                               "   Status:                Normal (Plenty of free space)\n"
                               "\n"
                               " [quillSparrow Upload Directory]\n"
                               "   Files on Disk:         2 file(s)\n"
                               "   Disk Space Used:       3.00 KB\n"
                               "   Active Transfers (DB): 1 entry/entries (2.00 KB registered)\n"
                               "\n"
                               " [Server Memory (RAM)]\n"
                               "   Heap in Use:           5.00 MB\n"
                               "   Reserved by OS:        12.00 MB\n"
                               "   GC Cycles:             0\n" +
                               kEq + "\n\n";
  EXPECT_EQ(storageView(figures(100ULL << 30, 25ULL << 30)), expected);
}

TEST(StorageView, DiskStatusByAvailableBytesAndFreeShare) {
  struct Case {
    std::uint64_t total, available;
    const char* status;
  };
  for (const Case& c : {Case{1000ULL << 20, 500ULL << 20, "WARNING! Free disk space is low"},
                        Case{100ULL << 30, 499ULL << 20, "CRITICAL! DISK IS RUNNING OUT OF SPACE!"},
                        Case{3ULL << 30, 2ULL << 30, "Normal (Plenty of free space)"},
                        Case{1000ULL << 30, 15ULL << 30, "CRITICAL! DISK IS RUNNING OUT OF SPACE!"},
                        Case{100ULL << 30, 9ULL << 30, "WARNING! Free disk space is low"},
                        Case{0, 0, "CRITICAL! DISK IS RUNNING OUT OF SPACE!"}}) {
    SCOPED_TRACE(c.status);
    EXPECT_THAT(storageView(figures(c.total, c.available)),
                ::testing::HasSubstr(std::string("   Status:                ") + c.status + "\n"));
  }
  EXPECT_THAT(storageView(figures(0, 0)), ::testing::HasSubstr("   Free Disk Space:       0 B (0.0% free)\n"));
}

TEST(StorageView, FailedQueriesPrintTheirErrorInPlaceOfTheirLines) {
  StorageFigures f = figures(100ULL << 30, 25ULL << 30);
  f.disk = systemError(ENOENT, "statvfs disk query failed");
  std::string view = storageView(f);
  EXPECT_THAT(view, ::testing::HasSubstr(
                        " [Disk Storage (Upload Partition)]\n"
                        "   Error querying disk storage: statvfs disk query failed: No such file or directory\n"
                        "\n [quillSparrow Upload Directory]\n"
                        "   Files on Disk:         2 file(s)\n"));
  f.directory = Error{std::make_error_code(std::errc::permission_denied)};
  view = storageView(f);
  EXPECT_THAT(view, ::testing::HasSubstr(" [quillSparrow Upload Directory]\n"
                                         "   Error reading upload directory: Permission denied\n"
                                         "   Active Transfers (DB): 1 entry/entries (2.00 KB registered)\n"));
}

TEST(StorageView, MemoryFiguresComeFromTheAllocator) {
  const MemoryFigures m = readMemoryFigures();
  EXPECT_GT(m.heapInUse, 0);
  EXPECT_GT(m.obtainedFromOS, 0);
  EXPECT_EQ(m.gcCycles, 0);
}

TEST(TransfersView, ClientTextThatCouldDriveTheTerminalIsEscaped) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
  TransferTable table;
  table["\x1b[2J-token-\x1b[2J"] = FileEntry{"transfer_e.enc", now, 1, "203.0.113.9\xc2\x9b" "2J"};
  const std::string view = transfersView(table, now);
  EXPECT_THAT(view, ::testing::HasSubstr("\\x1b[2J...\\x1b[2J"));
  EXPECT_THAT(view, ::testing::HasSubstr("203.0.113.9\\xc2\\x9b" "2J\n"));
  EXPECT_EQ(view.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace qs::console
