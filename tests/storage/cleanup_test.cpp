// Cleanup of transfers, payload files, protection records and log files. Links the protection tables
// (qs_protection) for the pruning cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/stop_signal.h"
#include "metrics/metrics.h"
#include "support/storage_fixture.h"
#include "support/blocking_console.h"
#include "protection/protection.h"
#include "storage/cleanup_rules.h"
#include "storage/storage.h"
#include "transfer_db/resumable_uploads.h"
#include "transfer_db/transfer_db.h"

namespace qs::storage::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs::testing::readFile;
using qs::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using transfer::FileEntry;

constexpr std::uint64_t kGiB = 1ULL << 30;

struct CleanupWorld : Base {
  Result<DiskSpace> answer = DiskSpace{100 * kGiB, 50 * kGiB, 50 * kGiB};
  transfer::TransferDB db{paths, logs.log(), clock};
  protection::Protection protection{config, clock, logs.log(), [](std::function<void()> job) { job(); }};
  DiskProbe probe{clock, [this](const fs::path&) { return answer; }};
  StorageMonitor monitor{probe, paths.uploads, clock, logs.log()};
  Cleanup cleanup{db, protection, monitor, config, clock, logs.log()};

  // A payload file of the given size, last modified age ago.
  fs::path payload(const std::string& name, std::size_t size, std::chrono::nanoseconds ago = 1h) {
    const fs::path p = paths.uploads / name;
    writeFile(p, std::string(size, 'p'));
    age(p, clock, ago);
    return p;
  }
  void record(const std::string& token, const std::string& file, std::int64_t size, std::chrono::nanoseconds ago) {
    (*db.table().lock())[token] =
        FileEntry{file, clock.wallNow() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago), size,
                  "192.0.2.7"};
  }
  bool hasToken(const std::string& token) { return db.table().lock()->count(token) == 1; }
};

TEST(Cleanup, TransferExactly24HoursOldStaysAndOneNanosecondOlderGoes) {
  CleanupWorld w;
  w.payload("transfer_young", 7);
  w.payload("transfer_old", 5);
  w.record("young-token-0001", "transfer_young", 7, 24h);
  w.record("old-token-000002", "transfer_old", 5, 24h + 1ns);

  const CleanupResult r = w.cleanup.runCleanup(false);
  EXPECT_EQ(r.expired, 1);
  EXPECT_EQ(r.orphaned, 0);
  EXPECT_EQ(r.freedBytes, 5);
  EXPECT_TRUE(w.hasToken("young-token-0001"));
  EXPECT_FALSE(w.hasToken("old-token-000002"));
  EXPECT_TRUE(fs::exists(w.paths.uploads / "transfer_young"));
  EXPECT_FALSE(fs::exists(w.paths.uploads / "transfer_old"));
  EXPECT_THAT(w.logs.messages("CLEANUP"),
              ElementsAre("Starting hourly cleanup routine...",
                          "Deleting expired file: transfer_old (Token: old-...0002, Age: 24.0 hrs, Size: 5 B)",
                          "Cleanup completed: 1 expired and 0 orphaned file(s) deleted (5 B freed)."));
  EXPECT_THAT(readFile(w.paths.database), HasSubstr("young-token-0001"));
  EXPECT_THAT(readFile(w.paths.database), Not(HasSubstr("old-token")));
}

TEST(Cleanup, APartialFileThatNoUploadInProgressNamesIsAnOrphanOnceAsOldAsTheGrace) {
  CleanupWorld w;
  transfer::ResumableUploads uploads{w.dir / "resumable.json", w.paths.uploads, w.logs.log()};
  Cleanup cleanup{w.db, w.protection, w.monitor, w.config, w.clock, w.logs.log(), 300s, &uploads};
  const std::string live(32, 'a'), gone(32, 'b'), young(32, 'c');
  const auto now = w.clock.wallNow();
  ASSERT_EQ(uploads.create({live, "live-token", 10, 0, now, now, "192.0.2.7"}, {1ull << 40, 0, 10, 10})->refusal,
            transfer::CreateOutcome::Refusal::None);
  w.payload("resumable_" + live + ".part", 3, 24h);  // idle long, still named
  w.payload("resumable_" + gone + ".part", 3, 301s);
  w.payload("resumable_" + young + ".part", 3, 299s);  // may be a creation about to record its upload

  const CleanupResult r = cleanup.runCleanup(false);
  EXPECT_TRUE(fs::exists(w.paths.uploads / ("resumable_" + live + ".part")));
  EXPECT_FALSE(fs::exists(w.paths.uploads / ("resumable_" + gone + ".part")));
  EXPECT_TRUE(fs::exists(w.paths.uploads / ("resumable_" + young + ".part")));
  EXPECT_EQ(r.orphaned, 1);
  EXPECT_THAT(w.logs.messages("CLEANUP"),
              ElementsAre("Starting hourly cleanup routine...",
                          "Orphaned temporary file removed: resumable_bbbb...bbbb.part (3 B)",
                          "Cleanup completed: 0 expired and 1 orphaned file(s) deleted (3 B freed)."));
}

TEST(Cleanup, OnlyOldUnreferencedPayloadFilesAreOrphans) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool directory;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"transfer_299s", 299s, false, false},
      {"transfer_300s", 300s, false, false},
      {"transfer_301s", 301s, false, true},
      {"transfer_", 3600s, false, true},
      {"transfer", 3600s, false, false},
      {"Transfer_upper", 3600s, false, false},
      {"incoming_0123abcd.part", 86400s, false, false},
      {"notes.txt", 86400s, false, false},
      {"transfer_subdir", 86400s, true, false},
      {"transfer_live", 86400s, false, false},  // named by a live transfer
  };
  CleanupWorld w;
  for (const Case& c : cases) {
    const fs::path p = w.paths.uploads / c.name;
    if (c.directory) fs::create_directory(p);
    else writeFile(p, "abc");
    age(p, w.clock, c.age);
  }
  w.record("live-token-00001", "transfer_live", 3, 1h);

  const CleanupResult r = w.cleanup.runCleanup(false);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(w.paths.uploads / c.name), !c.removed) << c.name;
  EXPECT_EQ(r.expired, 0);
  EXPECT_EQ(r.orphaned, 2);
  EXPECT_EQ(r.freedBytes, 6);
  EXPECT_THAT(w.logs.messages("CLEANUP"),
              ElementsAre("Starting hourly cleanup routine...", "Orphaned temporary file removed: transfer_ (3 B)",
                          "Orphaned temporary file removed: transfer_301s (3 B)",
                          "Cleanup completed: 0 expired and 2 orphaned file(s) deleted (6 B freed)."));
  EXPECT_TRUE(w.hasToken("live-token-00001"));
}

TEST(Cleanup, EachPassAddsWhatItRemovedToTheProcessCounts) {
  CleanupWorld w;
  w.payload("transfer_old", 5);
  w.record("old-token-000002", "transfer_old", 5, 24h + 1ns);
  w.payload("transfer_orphan", 3, 301s);
  const auto& counts = metrics::process();
  const std::uint64_t expired = counts.cleanupExpired.value(), orphans = counts.cleanupOrphans.value();
  w.cleanup.runCleanup(false);
  EXPECT_EQ(counts.cleanupExpired.value() - expired, 1u);
  EXPECT_EQ(counts.cleanupOrphans.value() - orphans, 1u);
}

TEST(Cleanup, ExpiredTransferWithoutItsFileCountsTheRecordedSize) {
  CleanupWorld w;
  w.record("gone-token-00001", "transfer_gone", 1536, 25h);
  const CleanupResult r = w.cleanup.runCleanup(true);
  EXPECT_EQ(r.expired, 1);
  EXPECT_EQ(r.freedBytes, 1536);
  EXPECT_THAT(w.logs.messages("CLEANUP-MANUAL"),
              ElementsAre("Starting manual cleanup...",
                          "Deleting expired file: transfer_gone (Token: gone...0001, Age: 25.0 hrs, Size: 1.50 KB)",
                          "Cleanup completed: 1 expired and 0 orphaned file(s) deleted (1.50 KB freed)."));
  EXPECT_EQ(readFile(w.paths.database), "{}");
}

TEST(Cleanup, FailedRemovalIsLoggedAndTheTransferStillEnds) {
  CleanupWorld w;
  const fs::path stuck = w.paths.uploads / "transfer_stuck";  // only regular files are ever removed
  fs::create_directory(stuck);
  writeFile(stuck / "inner", "x");
  w.record("stuck-token-0001", "transfer_stuck", 9, 30h);
  const CleanupResult r = w.cleanup.runCleanup(false);
  EXPECT_EQ(r.expired, 1);
  EXPECT_FALSE(w.hasToken("stuck-token-0001"));
  EXPECT_THAT(w.logs.messages("CLEANUP"),
              ::testing::Contains("Warning while deleting transfer_stuck: " + stuck.lexically_normal().string() +
                                  " is a directory"));
  EXPECT_TRUE(fs::exists(stuck / "inner"));
}

TEST(Cleanup, RecordedNamesNeverReachOutsideTheUploadDirectory) {
  CleanupWorld w;
  writeFile(w.dir / "outside", "keep");
  w.record("escape-token-001", "../outside", 4, 30h);
  w.record("empty-token-0001", "", 0, 30h);
  const CleanupResult r = w.cleanup.runCleanup(false);
  EXPECT_EQ(r.expired, 2);
  EXPECT_EQ(readFile(w.dir / "outside"), "keep");
  EXPECT_TRUE(fs::is_directory(w.paths.uploads));
}

TEST(Cleanup, QuietPassLogsSoAndDoesNotSave) {
  CleanupWorld w;
  w.payload("transfer_fresh", 3, 10s);
  const CleanupResult r = w.cleanup.runCleanup(false);
  EXPECT_EQ(r.expired + r.orphaned + r.freedBytes, 0);
  EXPECT_THAT(w.logs.messages("CLEANUP"),
              ElementsAre("Starting hourly cleanup routine...",
                          "Cleanup completed: No expired or orphaned files found."));
  EXPECT_FALSE(fs::exists(w.paths.database));
}

TEST(Cleanup, PassEndsWithAnUnforcedStorageCheck) {
  CleanupWorld w;
  w.answer = DiskSpace{100 * kGiB, 5 * kGiB, 5 * kGiB};
  w.cleanup.runCleanup(false);
  EXPECT_EQ(w.logs.messages("STORAGE-WARN").size(), 1u);
  w.answer = DiskSpace{100 * kGiB, 50 * kGiB, 50 * kGiB};
  w.logs.clear();
  w.clock.advance(1min);
  w.cleanup.runCleanup(false);
  w.clock.advance(1min);
  w.cleanup.runCleanup(false);
  EXPECT_EQ(w.logs.messages("STORAGE").size(), 1u);  // the recovery line, and no forced "Disk storage" line
}

TEST(Cleanup, ProtectionRecordsArePrunedByTheirRules) {
  CleanupWorld w;
  const auto now = w.clock.monotonicNow();
  {
    auto rate = w.protection.rateLimiter.table().lock();
    (*rate)["192.0.2.1"] = {{now - 30s}, now - 1h};  // block over, times still listed: stays
    (*rate)["192.0.2.2"] = {{}, now - 1h};           // block over, no times: goes
    (*rate)["192.0.2.3"] = {{}, now + 1min};         // block running: stays
    (*rate)["192.0.2.4"] = {{}, {}};                 // never blocked, no times: goes
  }
  {
    auto bans = w.protection.bans.tables().lock();
    bans->bannedIPs["192.0.2.10"].BannedUntil = now - 1ns;
    bans->bannedIPs["192.0.2.11"].BannedUntil = now;
    bans->infractions["192.0.2.20"] = {now - 61s, now - 60s, now - 59s};
    bans->infractions["192.0.2.21"] = {now - 90s};
    bans->downloadFailures["192.0.2.30"] = {now - 120s, now - 10s};
    bans->downloadFailures["192.0.2.31"] = {now - 60s};
  }
  w.cleanup.runCleanup(false);

  auto rate = w.protection.rateLimiter.table().lock();
  EXPECT_EQ(rate->count("192.0.2.1"), 1u);
  EXPECT_EQ(rate->count("192.0.2.2"), 0u);
  EXPECT_EQ(rate->count("192.0.2.3"), 1u);
  EXPECT_EQ(rate->count("192.0.2.4"), 0u);
  auto bans = w.protection.bans.tables().lock();
  EXPECT_EQ(bans->bannedIPs.count("192.0.2.10"), 0u);
  EXPECT_EQ(bans->bannedIPs.count("192.0.2.11"), 1u);  // ends at this very reading: not yet over
  EXPECT_THAT(bans->infractions["192.0.2.20"], ElementsAre(now - 59s));
  EXPECT_EQ(bans->infractions.count("192.0.2.21"), 0u);
  EXPECT_THAT(bans->downloadFailures["192.0.2.30"], ElementsAre(now - 10s));
  EXPECT_EQ(bans->downloadFailures.count("192.0.2.31"), 0u);
}

TEST(Cleanup, WindowBelowOneSecondCountsAsSixtySeconds) {
  struct Case {
    std::int64_t configured;
    std::chrono::seconds used;
  };
  for (const Case& c : {Case{0, 60s}, Case{-5, 60s}, Case{1, 1s}, Case{300, 300s},
                        Case{INT64_MAX, std::chrono::seconds(100LL * 366 * 24 * 3600)}}) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(effectiveWindow(c.configured), c.used);
  }
  protection::BanTables tables;
  const protection::SteadyTime now{std::chrono::hours(10)};
  tables.infractions["192.0.2.1"] = {now - 61s, now - 59s};
  tables.downloadFailures["192.0.2.2"] = {now - 2s, now - 1s};
  pruneBanTables(tables, now, effectiveWindow(0), effectiveWindow(0));
  EXPECT_THAT(tables.infractions["192.0.2.1"], ElementsAre(now - 59s));
  EXPECT_THAT(tables.downloadFailures["192.0.2.2"], ElementsAre(now - 2s, now - 1s));
}

TEST(Cleanup, OldLogFilesGoByCalendarDays) {
  ZoneGuard zone("UTC0");
  CleanupWorld w;
  const fs::path logs = w.dir / "logs";
  fs::create_directories(logs);
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool removed;
  };
  // Only the daily files are ours: other programs' logs in a shared directory stay, however old.
  const std::vector<Case> cases = {{"quillsparrow_2026-01-01.log", 8 * 24h, true},
                                   {"quillsparrow_1999-12-31.log", 400 * 24h, true},
                                   {"quillsparrow_2026-01-02.log", 6 * 24h, false},
                                   {"notes.txt", 8 * 24h, false},
                                   {"other-program.log", 8 * 24h, false},
                                   {".log", 8 * 24h, false},
                                   {"quillsparrow_old.log", 8 * 24h, false},
                                   {"quillsparrow_2026-01-01.log.1", 8 * 24h, false},
                                   {"quillsparrow_2026-1-01.log", 8 * 24h, false}};
  for (const Case& c : cases) {
    writeFile(logs / c.name, "0123456789");
    age(logs / c.name, w.clock, c.age);
  }
  fs::create_directory(logs / "quillsparrow_2025-01-01.log");
  age(logs / "quillsparrow_2025-01-01.log", w.clock, 30 * 24h);
  writeFile(logs / "quillsparrow_2026-01-03.log", "x");
  age(logs / "quillsparrow_2026-01-03.log", w.clock, 7 * 24h);  // not before the cutoff: stays

  w.cleanup.runCleanup(false);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(logs / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(logs / "quillsparrow_2025-01-01.log"));
  EXPECT_TRUE(fs::exists(logs / "quillsparrow_2026-01-03.log"));
  EXPECT_THAT(w.logs.messages("CLEANUP"),
              ::testing::Contains("Log retention cleanup: 2 old log file(s) deleted (20 B freed)."));
}

TEST(Cleanup, NoRetentionTouchesNoLogFile) {
  TempDir dir;
  FakeClock clock;
  writeFile(dir / "quillsparrow_2020-01-01.log", "x");
  age(dir / "quillsparrow_2020-01-01.log", clock, 400 * 24h);
  const LogRetentionResult r = removeOldLogs(dir.path(), 0, clock.wallNow());
  EXPECT_EQ(r.files, 0);
  EXPECT_TRUE(fs::exists(dir / "quillsparrow_2020-01-01.log"));
  EXPECT_EQ(removeOldLogs(dir / "missing", 7, clock.wallNow()).files, 0);
}

TEST(Cleanup, CalendarDaysFollowTheLocalClockAcrossDaylightSaving) {
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");  // clocks go forward on 2026-03-29
  const auto noonAfter = utc(2026, 3, 30, 10, 0, 0) + 250ms;  // 12:00 local summer time
  EXPECT_EQ(calendarDaysBefore(noonAfter, 1), utc(2026, 3, 29, 10, 0, 0) + 250ms);  // 12:00 CEST: 24 h
  EXPECT_EQ(calendarDaysBefore(noonAfter, 2), utc(2026, 3, 28, 11, 0, 0) + 250ms);  // 12:00 CET: 47 h
  EXPECT_EQ(calendarDaysBefore(noonAfter, 0), noonAfter);
}

TEST(Cleanup, DeleteAllRemovesEveryTransferAndStrayPayload) {
  CleanupWorld w;
  w.payload("transfer_a", 4);
  w.record("token-a-00000001", "transfer_a", 4, 1h);
  w.record("token-b-00000002", "transfer_missing", 100, 1h);
  w.payload("transfer_stray1", 3, 1s);  // strays go whatever their age
  w.payload("transfer_stray2", 4, 0s);
  w.payload("incoming_00ff.part", 5);
  w.payload("other.bin", 6);
  fs::create_directory(w.paths.uploads / "transfer_dir");

  const DeleteAllResult r = w.cleanup.deleteAllTransfers();
  EXPECT_EQ(r.files, 4);
  EXPECT_EQ(r.freedBytes, 4 + 100 + 3 + 4);
  EXPECT_TRUE(w.db.table().lock()->empty());
  EXPECT_EQ(readFile(w.paths.database), "{}");
  EXPECT_TRUE(fs::exists(w.paths.uploads / "incoming_00ff.part"));
  EXPECT_TRUE(fs::exists(w.paths.uploads / "other.bin"));
  EXPECT_TRUE(fs::is_directory(w.paths.uploads / "transfer_dir"));
  EXPECT_FALSE(fs::exists(w.paths.uploads / "transfer_stray1"));
  EXPECT_THAT(w.logs.messages("CLEANUP"),
              ElementsAre("MANUAL: All active transfers deleted (4 file(s), 111 B storage freed)."));
  EXPECT_THAT(w.logs.messages("CLEANUP-WARN"), IsEmpty());
}

TEST(Cleanup, DeleteAllOnEmptyTableCountsTwoStrays) {
  CleanupWorld w;
  w.payload("transfer_x1", 1);
  w.payload("transfer_x2", 2);
  const DeleteAllResult r = w.cleanup.deleteAllTransfers();
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(r.freedBytes, 3);
  EXPECT_EQ(readFile(w.paths.database), "{}");
}

TEST(Cleanup, DeleteAllWarnsAboutAFileItCannotRemove) {
  CleanupWorld w;
  fs::create_directory(w.paths.uploads / "transfer_stuck");
  writeFile(w.paths.uploads / "transfer_stuck" / "inner", "x");
  w.record("stuck-token-0001", "transfer_stuck", 9, 1h);
  const DeleteAllResult r = w.cleanup.deleteAllTransfers();
  EXPECT_EQ(r.files, 1);
  EXPECT_TRUE(w.db.table().lock()->empty());
  EXPECT_THAT(w.logs.messages("CLEANUP-WARN"),
              ElementsAre("Could not delete file transfer_stuck: " +
                          (w.paths.uploads / "transfer_stuck").lexically_normal().string() + " is a directory"));
}

TEST(Cleanup, LeftoverIncomingPartsAreRemovedAtStart) {
  CleanupWorld w;
  w.payload("incoming_0a1b.part", 3);
  w.payload("incoming_.part", 1);
  w.payload("incoming_0a1b.txt", 3);
  w.payload("transfer_keep", 3);
  w.payload("partial.part", 3);
  fs::create_directory(w.paths.uploads / "incoming_dir.part");
  removeIncomingLeftovers(w.paths.uploads);
  EXPECT_FALSE(fs::exists(w.paths.uploads / "incoming_0a1b.part"));
  EXPECT_FALSE(fs::exists(w.paths.uploads / "incoming_.part"));
  for (const char* kept : {"incoming_0a1b.txt", "transfer_keep", "partial.part", "incoming_dir.part"})
    EXPECT_TRUE(fs::exists(w.paths.uploads / kept)) << kept;
  removeIncomingLeftovers(w.dir / "missing");  // nothing to do, no complaint
}

TEST(Cleanup, RoutineRunsUntilTheStopSignalFires) {
  CleanupWorld w;
  StopSignal stop;
  int passes = 0;
  DiskProbe probe{w.clock, [&](const fs::path&) -> Result<DiskSpace> {
                    if (++passes == 2) stop.requestShutdown();  // every pass ends with one disk check
                    return DiskSpace{0, 0, 0};                  // never cached: each check asks again
                  }};
  StorageMonitor monitor{probe, w.paths.uploads, w.clock, w.logs.log()};
  Cleanup cleanup{w.db, w.protection, monitor, w.config, w.clock, w.logs.log()};
  std::thread routine([&] { cleanup.cleanupRoutine(stop, 1ms); });
  routine.join();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(w.logs.messages("CLEANUP").size(), 4u);  // start and completion lines of two passes
}

TEST(Cleanup, DiskWorkAndSaveRunWithoutHoldingTheTransferTable) {
  // Held while it logs a deletion, and while it logs the finished save: each time the table stays free
  // for downloads and uploads.
  struct Case {
    std::string marker;
    bool deleteAll;
  };
  for (const Case& c : {Case{"Deleting expired file", false}, Case{"Database atomically updated", false},
                        Case{"Database atomically updated", true}}) {
    SCOPED_TRACE(c.marker + (c.deleteAll ? " (delete all)" : ""));
    Base base;
    qs::testing::BlockingConsole console(base.config, base.clock);
    transfer::TransferDB db{base.paths, console.log(), base.clock};
    protection::Protection protection{base.config, base.clock, console.log(), [](std::function<void()> job) { job(); }};
    DiskProbe probe{base.clock, [](const fs::path&) -> Result<DiskSpace> { return DiskSpace{100 * kGiB, 50 * kGiB, 50 * kGiB}; }};
    StorageMonitor monitor{probe, base.paths.uploads, base.clock, console.log()};
    Cleanup cleanup{db, protection, monitor, base.config, base.clock, console.log()};
    writeFile(base.paths.uploads / "transfer_old", "old");
    (*db.table().lock())["old-token-000001"] = FileEntry{"transfer_old", base.clock.wallNow() - 25h, 3, "192.0.2.7"};

    console.holdLinesWith(c.marker);
    std::thread cleaning([&] {
      if (c.deleteAll) cleanup.deleteAllTransfers();
      else cleanup.runCleanup(false);
    });
    ASSERT_TRUE(console.waitUntilHeld());
    EXPECT_TRUE(qs::testing::finishesWhileHeld([&] { db.table().lock()->emplace("new-token-0000002", FileEntry{}); },
                                               console));
    cleaning.join();
    EXPECT_FALSE(fs::exists(base.paths.uploads / "transfer_old"));
    EXPECT_EQ(db.table().lock()->count("new-token-0000002"), 1u);
  }
}

}  // namespace
}  // namespace qs::storage::testing
