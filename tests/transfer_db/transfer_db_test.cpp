#include "transfer_db/transfer_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/storage_fixture.h"
#include "support/blocking_console.h"
#include "support/eventually.h"
#include "support/faulty_snapshot_files.h"
#include "transfer_db/stored_file.h"

namespace qs::storage::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs::testing::BlockingConsole;
using qs::testing::FaultySnapshotFiles;
using qs::testing::readFile;
using qs::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using transfer::FileEntry;
using transfer::TransferDB;
using transfer::TransferTable;

struct DbWorld : Base {
  FaultySnapshotFiles files;
  TransferDB db{paths, logs.log(), clock, files};
  // A fresh process's view of the same files.
  TransferTable reload() {
    TransferDB again{paths, logs.log(), clock};
    again.loadDB();
    return *again.table().lock();
  }
  Result<void> save(const TransferTable& t) {
    *db.table().lock() = t;
    return db.save();
  }
  FileEntry entry(const std::string& name, std::chrono::nanoseconds ago = {}) const {
    return FileEntry{name, clock.wallNow() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago), 1,
                     "192.0.2.1"};
  }
};

void expectSameEntries(const TransferTable& a, const TransferTable& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [token, e] : a) {
    SCOPED_TRACE(token);
    ASSERT_EQ(b.count(token), 1u);
    const FileEntry& f = b.at(token);
    EXPECT_EQ(e.DiskFilename, f.DiskFilename);
    EXPECT_EQ(e.UploadTime, f.UploadTime);
    EXPECT_EQ(e.FileSize, f.FileSize);
    EXPECT_EQ(e.RemoteIP, f.RemoteIP);
  }
}

TEST(TransferDatabase, EmptyTableIsWrittenAsBraces) {
  DbWorld w;
  w.save({});
  EXPECT_EQ(readFile(w.paths.database), "{}");
  EXPECT_THAT(w.logs.messages("DB"), ElementsAre("Database atomically updated (0 active transfers)."));
  EXPECT_FALSE(fs::exists(w.paths.databaseTmp));
}

TEST(TransferDatabase, FileListsTokensInByteOrderWithFourKeysIndented) {
  ZoneGuard zone("UTC0");
  DbWorld w;
  const auto t = utc(2026, 12, 14, 5, 54, 0);
  w.save({{"b-token", {"transfer_bbb", t + 500ms, 1048576, "192.0.2.7"}},
          {"a-token", {"transfer_aaa", t, 5, "2001:db8::1"}},
          {"Z-token", {"transfer_zzz", t + 1ns, 0, "192.0.2.8"}}});
  EXPECT_EQ(readFile(w.paths.database),
            "{\n"
            "  \"Z-token\": {\n"
            "    \"disk_filename\": \"transfer_zzz\",\n"
            "    \"upload_time\": \"2026-12-14T05:54:00.000000001Z\",\n"
            "    \"file_size\": 0,\n"
            "    \"remote_ip\": \"192.0.2.8\"\n"
            "  },\n"
            "  \"a-token\": {\n"
            "    \"disk_filename\": \"transfer_aaa\",\n"
            "    \"upload_time\": \"2026-12-14T05:54:00Z\",\n"
            "    \"file_size\": 5,\n"
            "    \"remote_ip\": \"2001:db8::1\"\n"
            "  },\n"
            "  \"b-token\": {\n"
            "    \"disk_filename\": \"transfer_bbb\",\n"
            "    \"upload_time\": \"2026-12-14T05:54:00.5Z\",\n"
            "    \"file_size\": 1048576,\n"
            "    \"remote_ip\": \"192.0.2.7\"\n"
            "  }\n"
            "}");
  EXPECT_THAT(w.logs.messages("DB"), ElementsAre("Database atomically updated (3 active transfers)."));
}

TEST(TransferDatabase, UploadTimeCarriesTheLocalOffset) {
  struct Case {
    const char* zone;
    std::chrono::nanoseconds past;
    const char* text;
  };
  for (const Case& c : {Case{"UTC0", 0ns, "2026-12-14T05:54:00Z"}, Case{"CET-1", 100ms, "2026-12-14T06:54:00.1+01:00"},
                        Case{"EST5", 123456789ns, "2026-12-14T00:54:00.123456789-05:00"},
                        Case{"IST-5:30", 0ns, "2026-12-14T11:24:00+05:30"}}) {
    SCOPED_TRACE(c.zone);
    ZoneGuard zone(c.zone);
    const std::string text = transfer::encodeDatabase({{"tok", {"f", utc(2026, 12, 14, 5, 54, 0) + c.past, 1, "ip"}}});
    EXPECT_THAT(text, HasSubstr(std::string("\"upload_time\": \"") + c.text + "\""));
  }
}

TEST(TransferDatabase, UnusualTokensAndNamesSurviveARestart) {
  DbWorld w;
  const auto t = w.clock.wallNow() + 987654321ns;
  const TransferTable table{
      {"quote\"inside", {"transfer_\"q\"", t, 1, "192.0.2.1"}},
      {"back\\slash", {"transfer_back\\slash", t, 2, "192.0.2.2"}},
      {"t\xC3\xB6k\xE2\x82\xAC" "n-\xF0\x9F\x98\x80", {"transfer_\xC3\xA9t\xC3\xA9", t, 3, "2001:db8::2"}},
      {"tab\there\nand line", {"transfer_ctl\x01", t, 4, "192.0.2.4"}},
      {"<script>&amp;", {"transfer_<>&", t, 5, "192.0.2.5"}},
  };
  w.save(table);
  const std::string text = readFile(w.paths.database);
  EXPECT_THAT(text, HasSubstr("\"quote\\\"inside\": {"));
  EXPECT_THAT(text, HasSubstr("\"back\\\\slash\": {"));
  EXPECT_THAT(text, HasSubstr("\"tab\\there\\nand line\": {"));
  expectSameEntries(table, w.reload());
  EXPECT_THAT(w.logs.messages("DB"), ElementsAre("Database atomically updated (5 active transfers).",
                                                 "Database loaded successfully (5 active transfer(s))."));
}

TEST(TransferDatabase, MissingFileStartsEmptyAndWritesNothing) {
  DbWorld w;
  w.db.loadDB();
  EXPECT_TRUE(w.db.table().lock()->empty());
  EXPECT_THAT(w.logs.messages("DB"), ElementsAre("No existing database found. Creating new."));
  EXPECT_FALSE(fs::exists(w.paths.database));
}

TEST(TransferDatabase, UnreadableFileIsReportedAndLeftAlone) {
  DbWorld w;
  fs::create_directory(w.paths.database);  // reading a directory fails even for root
  w.db.loadDB();
  EXPECT_TRUE(w.db.table().lock()->empty());
  EXPECT_THAT(w.logs.messages("DB-ERROR"),
              ElementsAre("Could not read database file: read " + w.paths.database.string() + ": Is a directory"));
  EXPECT_TRUE(fs::is_directory(w.paths.database));
}

TEST(TransferDatabase, DamagedFileIsMovedAsideBeforeAnySave) {
  DbWorld w;
  const std::string damaged = "{\"supersecrettoken-4711\": {\"disk_filename\": x";
  writeFile(w.paths.database, damaged);
  w.db.loadDB();

  const fs::path copy = w.dir / "database.json.corrupt-20261214T055400Z";
  const auto errors = w.logs.messages("DB-ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], StartsWith("Error parsing database file: parse error at line 1, column "));
  EXPECT_THAT(w.logs.text(), Not(HasSubstr("supersecrettoken")));
  EXPECT_EQ(errors[1], "Damaged database file kept as " + copy.string());
  EXPECT_EQ(readFile(copy), damaged);
  EXPECT_FALSE(fs::exists(w.paths.database));
  EXPECT_TRUE(w.db.table().lock()->empty());

  w.save({});  // the next save writes the table and leaves the copy as it was
  EXPECT_EQ(readFile(w.paths.database), "{}");
  EXPECT_EQ(readFile(copy), damaged);

  // A second damaged file within the same second does not replace the first copy.
  writeFile(w.paths.database, "[");
  w.logs.clear();
  w.reload();
  EXPECT_EQ(w.logs.messages("DB-ERROR").at(1),
            "Damaged database file kept as " + copy.string() + "-2");
  EXPECT_EQ(readFile(copy), damaged);
}

TEST(TransferDatabase, ReadingIsLenientAboutKeys) {
  DbWorld w;
  writeFile(w.paths.database, R"({
  "tok-1": {"DISK_FILENAME": "transfer_1", "Upload_Time": "2026-12-14T06:54:00.25+01:00",
            "file_SIZE": 42, "remote_ip": "192.0.2.9", "comment": "ignored", "extra": [1, 2]}
})");
  const TransferTable table = w.reload();
  expectSameEntries(table, {{"tok-1", {"transfer_1", utc(2026, 12, 14, 5, 54, 0) + 250ms, 42, "192.0.2.9"}}});
  EXPECT_THAT(w.logs.messages("DB"), ElementsAre("Database loaded successfully (1 active transfer(s))."));
}

TEST(TransferDatabase, EntriesThatDoNotFitAreReportedAndTheRestKept) {
  struct Case {
    const char* bad;
    const char* reason;
  };
  for (const Case& c : {Case{R"({"file_size": "12"})", "\"file_size\" is not a 64-bit integer"},
                        Case{R"({"file_size": 1.5})", "\"file_size\" is not a 64-bit integer"},
                        Case{R"({"upload_time": "yesterday"})", "\"upload_time\" is not an RFC 3339 time"},
                        Case{R"({"disk_filename": 7})", "\"disk_filename\" is not a string"},
                        Case{R"("just text")", "is not an object"}}) {
    SCOPED_TRACE(c.bad);
    DbWorld w;
    writeFile(w.paths.database, std::string(R"({"good-token-1": {"disk_filename": "transfer_g", "file_size": 3},)") +
                                    R"("bad-token-0001": )" + c.bad + "}");
    w.db.loadDB();
    EXPECT_EQ(w.db.table().lock()->count("good-token-1"), 1u);
    EXPECT_EQ(w.db.table().lock()->size(), 1u);
    const auto errors = w.logs.messages("DB-ERROR");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], std::string("Error parsing database file: entry bad-...0001: ") + c.reason);
    EXPECT_TRUE(fs::exists(w.dir / "database.json.corrupt-20261214T055400Z"));
  }
}

TEST(TransferDatabase, TextThatDoesNotDecodeFailsWithItsCode) {
  struct Case {
    const char* text;
    transfer::TransferDbErrc code;
  };
  for (const Case& c : {Case{"[", transfer::TransferDbErrc::Unparsable}, Case{"[1]", transfer::TransferDbErrc::Unparsable},
                        Case{R"({"tok-1": 7})", transfer::TransferDbErrc::BadEntry},
                        Case{R"({"tok-1": {"file_size": "7"}})", transfer::TransferDbErrc::BadEntry}}) {
    SCOPED_TRACE(c.text);
    TransferTable table;
    const Result<void> decoded = transfer::decodeDatabase(c.text, table);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().code, c.code);
    EXPECT_TRUE(table.empty());
  }
}

TEST(TransferDatabase, FailedTemporaryWriteKeepsTheOldFile) {
  DbWorld w;
  writeFile(w.dir / "plain-file", "x");
  Paths blocked = Paths::under(w.dir / "plain-file");  // parent is a regular file: nothing can be created
  TransferDB db{blocked, w.logs.log(), w.clock};
  (*db.table().lock())["tok"] = FileEntry{"transfer_x", w.clock.wallNow(), 1, "192.0.2.1"};
  const auto saved = db.save();
  const std::string why = "open " + blocked.databaseTmp.string() + ": Not a directory";
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), why);
  EXPECT_THAT(w.logs.messages("DB-ERROR"), ElementsAre("Error writing temporary database: " + why));
  EXPECT_TRUE(w.logs.messages("DB").empty());
  EXPECT_EQ(readFile(w.dir / "plain-file"), "x");
}

TEST(TransferDatabase, FailedRenameKeepsTheTemporaryFileAndTheOldDatabase) {
  DbWorld w;
  fs::create_directory(w.paths.database);  // a non-empty directory cannot be replaced by a file
  writeFile(w.paths.database / "keep", "old");
  const auto saved = w.save({});
  const std::string why =
      "rename " + w.paths.databaseTmp.string() + " " + w.paths.database.string() + ": Is a directory";
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), why);
  EXPECT_THAT(w.logs.messages("DB-ERROR"), ElementsAre("Error while atomically saving DB: " + why));
  EXPECT_EQ(readFile(w.paths.databaseTmp), "{}");
  EXPECT_EQ(readFile(w.paths.database / "keep"), "old");
}

TEST(TransferDatabase, LeftoverTemporaryFileIsOverwritten) {
  DbWorld w;
  writeFile(w.paths.databaseTmp, std::string(10000, 'x'));
  w.save({{"tok-1", {"transfer_1", w.clock.wallNow(), 1, "192.0.2.1"}}});
  EXPECT_FALSE(fs::exists(w.paths.databaseTmp));
  expectSameEntries(w.reload(), {{"tok-1", {"transfer_1", w.clock.wallNow(), 1, "192.0.2.1"}}});
}

TEST(TransferDatabase, NullDocumentLoadsAsEmpty) {
  DbWorld w;
  writeFile(w.paths.database, "null");
  EXPECT_TRUE(w.reload().empty());
  EXPECT_THAT(w.logs.messages("DB"), ElementsAre("Database loaded successfully (0 active transfer(s))."));
}

TEST(TransferDatabase, SavesOutsideTheLockNeverLeaveAnOlderTableOnDisk) {
  DbWorld w;
  std::atomic<int> notOnDisk{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&w, &notOnDisk, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i);
        (*w.db.table().lock())[token] = FileEntry{"transfer_x", w.clock.wallNow(), i, "192.0.2.1"};
        w.db.save();
        // Entries are only added here, so any snapshot written since holds this one too.
        if (readFile(w.paths.database).find("\"" + token + "\"") == std::string::npos) ++notOnDisk;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(notOnDisk, 0);
  EXPECT_EQ(w.reload().size(), 160u);
  EXPECT_FALSE(fs::exists(w.paths.databaseTmp));
}

TEST(TransferDatabase, SavesThatWaitTogetherReturnOnlyOnceASnapshotWithTheirChangeIsOnDisk) {
  Base b;
  BlockingConsole console(b.config, b.clock);
  TransferDB db{b.paths, console.log(), b.clock};
  auto put = [&](const std::string& token) {
    (*db.table().lock())[token] = FileEntry{"transfer_x", b.clock.wallNow(), 1, "192.0.2.1"};
    db.save();
  };
  auto onDisk = [&](const std::string& token) {
    return readFile(b.paths.database).find("\"" + token + "\"") != std::string::npos;
  };
  // The first save is held after its snapshot is on disk but before it has finished.
  console.holdLinesWith("Database atomically updated");
  std::thread first([&] { put("token-first"); });
  ASSERT_TRUE(console.waitUntilHeld());

  std::atomic<int> returned{0}, returnedBeforeOnDisk{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      const std::string token = "token-waiter-" + std::to_string(i);
      put(token);
      if (!onDisk(token)) ++returnedBeforeOnDisk;
      ++returned;
    });
  }
  ASSERT_TRUE(qs::testing::eventually([&] { return db.table().lock()->size() == 5; }));
  // Their changes are in the table but in no snapshot on disk yet: none of them may return.
  EXPECT_FALSE(qs::testing::eventually([&] { return returned > 0; }, 200ms));
  EXPECT_TRUE(onDisk("token-first"));
  EXPECT_FALSE(onDisk("token-waiter-0"));

  console.release();
  first.join();
  for (auto& th : waiters) th.join();
  EXPECT_EQ(returned, 4);
  EXPECT_EQ(returnedBeforeOnDisk, 0);
  TransferDB again{b.paths, b.logs.log(), b.clock};
  again.loadDB();
  EXPECT_EQ(again.table().lock()->size(), 5u);
}

TEST(TransferDatabase, ConcurrentSavesThatFailAreEachToldAndNoneWaitsForever) {
  DbWorld w;
  writeFile(w.dir / "plain-file", "x");
  TransferDB db{Paths::under(w.dir / "plain-file"), w.logs.log(), w.clock};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&db, &w, &failed, t] {
      for (int i = 0; i < 5; ++i) {
        (*db.table().lock())["token-" + std::to_string(t) + "-" + std::to_string(i)] =
            FileEntry{"transfer_x", w.clock.wallNow(), i, "192.0.2.1"};
        if (const auto saved = db.save(); !saved && saved.error().code == std::errc::not_a_directory) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 20);
  // Saves that waited together share one failed write and its one line.
  EXPECT_THAT(w.logs.messages("DB-ERROR").size(), ::testing::AllOf(::testing::Ge(1u), ::testing::Le(20u)));
  EXPECT_TRUE(w.logs.messages("DB").empty());
  EXPECT_EQ(db.table().lock()->size(), 20u);  // changes without a way back stand for the next save
}

TEST(TransferRecord, RecordWhoseJournalWriteFailsLeavesNoEntryAndNoLaterSaveBringsItBack) {
  using Call = FaultySnapshotFiles::Call;
  struct Case {
    Call call;
    const char* op;
  };
  for (const Case& c : {Case{Call::WriteJournal, "write "}, Case{Call::SyncJournal, "fdatasync "}}) {
    DbWorld w;
    const std::string why = c.op + transfer::journalBeside(w.paths.database).string() + ": Input/output error";
    SCOPED_TRACE(why);
    std::atomic<bool> failing{false};
    w.files.fault = [&](Call call) { return failing && call == c.call ? EIO : 0; };
    ASSERT_TRUE(w.db.record("kept-token-0001", w.entry("transfer_kept"))->recorded);
    // An expired transfer still holds the token the failing upload takes.
    ASSERT_TRUE(w.db.record("taken-token-001", w.entry("transfer_expired", 24h + 1s))->recorded);
    w.logs.clear();

    failing = true;
    const auto outcome = w.db.record("taken-token-001", w.entry("transfer_refused"));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->recorded);
    EXPECT_FALSE(outcome->holder);
    ASSERT_TRUE(outcome->notSaved);
    EXPECT_EQ(outcome->notSaved->message(), why);
    // The expired transfer it replaced stays removed: its payload is the caller's to remove.
    EXPECT_EQ(outcome->releasedFile, std::optional<std::string>("transfer_expired"));
    EXPECT_THAT(w.logs.messages("DB-ERROR"), ElementsAre("Error writing database journal: " + why));
    EXPECT_EQ(w.db.table().lock()->count("taken-token-001"), 0u);
    for (const auto& [token, e] : w.reload()) EXPECT_NE(e.DiskFilename, "transfer_refused") << token;

    failing = false;
    ASSERT_TRUE(w.db.record("later-token-001", w.entry("transfer_later"))->recorded);
    ASSERT_TRUE(w.db.rewriteFromJournal());
    for (const auto& [token, e] : w.reload()) EXPECT_NE(e.DiskFilename, "transfer_refused") << token;
    const auto after = w.reload();
    EXPECT_EQ(after.count("kept-token-0001"), 1u);
    EXPECT_EQ(after.count("later-token-001"), 1u);
    // The token is free again.
    EXPECT_TRUE(w.db.record("taken-token-001", w.entry("transfer_again"))->recorded);
  }
}

TEST(TransferRecord, TokenThatALiveTransferHoldsByThenIsRefusedUntilItExpires) {
  DbWorld w;
  ASSERT_TRUE(w.db.record("shared-token-01", w.entry("transfer_first"))->recorded);
  w.clock.advance(24h);
  const auto second = w.db.record("shared-token-01", w.entry("transfer_second"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->recorded);
  EXPECT_FALSE(second->notSaved);
  ASSERT_TRUE(second->holder);
  EXPECT_EQ(second->holder->DiskFilename, "transfer_first");
  EXPECT_EQ(w.reload().at("shared-token-01").DiskFilename, "transfer_first");

  w.clock.advance(1s);  // now the first one is more than a day old
  const auto third = w.db.record("shared-token-01", w.entry("transfer_third"));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->recorded);
  EXPECT_EQ(third->releasedFile, std::optional<std::string>("transfer_first"));
  EXPECT_EQ(w.reload().at("shared-token-01").DiskFilename, "transfer_third");
}

TEST(TransferDatabase, EntriesWhoseNamesBreakTheRuleAreLeftOutAtLoad) {
  DbWorld w;
  fs::create_directory(w.paths.uploads / "transfer_dir");
  fs::create_symlink(w.dir / "database.json", w.paths.uploads / "transfer_link");
  writeFile(w.paths.uploads / "transfer_ok", "ok");
  writeFile(w.paths.database,
            "{\"a-dotdot-token\": {\"disk_filename\": \"../database.json\"},"
            " \"b-config-token\": {\"disk_filename\": \"config.json\"},"
            " \"c-dir-token-01\": {\"disk_filename\": \"transfer_dir\"},"
            " \"d-link-token-1\": {\"disk_filename\": \"transfer_link\"},"
            " \"e-nul-token-01\": {\"disk_filename\": \"transfer_ok\\u0000\"},"
            " \"f-escape-tok-1\": {\"disk_filename\": \"transfer_\\u001b[2J/x\"},"
            " \"g-gone-token-1\": {\"disk_filename\": \"transfer_gone\"},"
            " \"h-ok-token-001\": {\"disk_filename\": \"transfer_ok\"}}");
  const auto table = w.reload();
  EXPECT_EQ(table.size(), 2u);  // a vanished file is an ordinary dead entry, met at download or cleanup
  EXPECT_EQ(table.count("g-gone-token-1"), 1u);
  EXPECT_EQ(table.count("h-ok-token-001"), 1u);
  const auto uploads = w.paths.uploads.lexically_normal().string();
  EXPECT_THAT(w.logs.messages("DB-ERROR"),
              ElementsAre("Entry a-do...oken left out: \"../database.json\" is not a payload name of the upload directory",
                          "Entry b-co...oken left out: \"config.json\" is not a payload name of the upload directory",
                          "Entry c-di...n-01 left out: " + uploads + "/transfer_dir is a directory",
                          "Entry d-li...en-1 left out: " + uploads + "/transfer_link is a symbolic link",
                          "Entry e-nu...n-01 left out: \"transfer_ok\\x00\" is not a payload name of the upload directory",
                          "Entry f-es...ok-1 left out: \"transfer_\\x1b[2J/x\" is not a payload name of the upload directory"));
  EXPECT_THAT(w.logs.messages("DB"), ElementsAre("Database loaded successfully (2 active transfer(s))."));
}

}  // namespace
}  // namespace qs::storage::testing
