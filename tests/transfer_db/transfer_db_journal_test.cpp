// The JSON table's journal: what survives a restart before database.json is rewritten, a torn or damaged
// journal at start, and the rewrite that folds the journal into database.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/faulty_snapshot_files.h"
#include "support/storage_fixture.h"
#include "restart_view.h"
#include "transfer_db/journal_record.h"
#include "transfer_db/transfer_db.h"

namespace qs::storage::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qs::testing;
using namespace ::testing;
using transfer::FileEntry;
using transfer::TransferDB;

struct JournalWorld : Base {
  FaultySnapshotFiles files;
  TransferDB db{paths, logs.log(), clock, files};
  fs::path journal = transfer::journalBeside(paths.database);
  FileEntry entry(const std::string& name) const { return FileEntry{name, clock.wallNow(), 1, "192.0.2.1"}; }
  void record(const std::string& token) { ASSERT_TRUE(db.record(token, entry("transfer_" + token))->recorded); }
  // A fresh process's view of the same files, and what it logged.
  std::vector<std::string> tokensAfterRestart() { return storage::testing::tokensAfterRestart(paths, logs.log(), clock); }
};

TEST(TransferJournal, RecordsAndRemovalsSurviveARestartBeforeDatabaseJsonIsRewritten) {
  JournalWorld w;
  w.record("token-a");
  w.record("token-b");
  w.record("token-c");
  ASSERT_TRUE(*w.db.removeIfNames("token-b", "transfer_token-b"));
  EXPECT_FALSE(fs::exists(w.paths.database));
  EXPECT_THAT(w.logs.messages("DB"), ElementsAre("Database atomically updated (1 active transfers).",
                                                 "Database atomically updated (2 active transfers).",
                                                 "Database atomically updated (3 active transfers).",
                                                 "Database atomically updated (2 active transfers)."));
  w.logs.clear();
  EXPECT_THAT(w.tokensAfterRestart(), ElementsAre("token-a", "token-c"));
  EXPECT_THAT(w.logs.messages("DB"),
              ElementsAre("No existing database found. Creating new.",
                          "Database journal replayed (4 change(s) since database.json was written).",
                          "Database loaded successfully (2 active transfer(s))."));
}

TEST(TransferJournal, RewriteFoldsTheJournalIntoDatabaseJsonAndLaterChangesStillCount) {
  JournalWorld w;
  w.record("token-a");
  w.record("token-b");
  ASSERT_TRUE(w.db.rewriteFromJournal());
  EXPECT_EQ(readFile(w.paths.database), transfer::encodeDatabase(*w.db.table().lock()));
  EXPECT_EQ(fs::file_size(w.journal), 0u);
  EXPECT_FALSE(fs::exists(w.journal.string() + ".tmp"));
  // A rewrite logs only failures: the changes were on stable storage already.
  EXPECT_EQ(w.logs.messages("DB").size(), 2u);

  ASSERT_TRUE(*w.db.removeIfNames("token-a", "transfer_token-a"));
  w.record("token-c");
  EXPECT_GT(fs::file_size(w.journal), 0u);
  EXPECT_THAT(w.tokensAfterRestart(), ElementsAre("token-b", "token-c"));
  ASSERT_TRUE(w.db.rewriteFromJournal());
  EXPECT_EQ(readFile(w.paths.database), transfer::encodeDatabase(*w.db.table().lock()));
  // Nothing new: nothing is written.
  fs::remove(w.paths.database);
  ASSERT_TRUE(w.db.rewriteFromJournal());
  EXPECT_FALSE(fs::exists(w.paths.database));
}

TEST(TransferJournal, ReplayOverADatabaseThatAlreadyHoldsSomeOfTheRecordsChangesNothingTwice) {
  JournalWorld w;
  w.record("token-a");
  w.record("token-b");
  ASSERT_TRUE(*w.db.removeIfNames("token-a", "transfer_token-a"));
  const std::string journalBefore = readFile(w.journal);
  ASSERT_TRUE(w.db.rewriteFromJournal());
  w.record("token-c");
  // As if the process died after database.json was replaced but before the journal was restarted: the old
  // records come before the new one.
  writeFile(w.journal, journalBefore + readFile(w.journal));
  w.logs.clear();
  EXPECT_THAT(w.tokensAfterRestart(), ElementsAre("token-b", "token-c"));
  EXPECT_THAT(w.logs.messages("DB"),
              ElementsAre("Database journal replayed (4 change(s) since database.json was written).",
                          "Database loaded successfully (2 active transfer(s))."));
}

TEST(TransferJournal, ATornLastRecordIsIgnoredAndCutOffBeforeTheNextAppend) {
  JournalWorld w;
  w.record("token-a");
  w.record("token-b");
  const std::string whole = readFile(w.journal);
  // The last record as a crash in the middle of its write leaves it: never acknowledged.
  const std::string torn = transfer::encodeRecords({transfer::encodeChange(
      transfer::TableChange{transfer::TableChange::Kind::Put, "token-torn", w.entry("transfer_torn")})});
  writeFile(w.journal, whole + torn.substr(0, torn.size() / 2));
  w.logs.clear();

  TransferDB again{w.paths, w.logs.log(), w.clock};
  again.loadDB();
  EXPECT_THAT(w.logs.messages("DB"),
              ElementsAre("No existing database found. Creating new.",
                          "Database journal replayed (2 change(s) since database.json was written).",
                          "Incomplete last record of the database journal ignored (" +
                              std::to_string(torn.size() / 2) + " byte(s), never acknowledged).",
                          "Database loaded successfully (2 active transfer(s))."));
  EXPECT_THAT(w.logs.messages("DB-ERROR"), IsEmpty());
  ASSERT_TRUE(again.record("token-c", w.entry("transfer_token-c"))->recorded);
  EXPECT_EQ(readFile(w.journal).substr(0, whole.size()), whole);
  EXPECT_THAT(w.tokensAfterRestart(), ElementsAre("token-a", "token-b", "token-c"));
  EXPECT_THAT(w.logs.messages("DB-ERROR"), IsEmpty());
}

TEST(TransferJournal, ADamagedJournalIsKeptAsideAndLoggedAndWhatCameBeforeTheDamageIsSaved) {
  JournalWorld w;
  w.record("supersecrettoken-a");
  const std::size_t firstEnd = fs::file_size(w.journal);
  w.record("supersecrettoken-b");
  w.record("supersecrettoken-c");
  std::string damaged = readFile(w.journal);
  damaged[firstEnd + 20] = static_cast<char>(damaged[firstEnd + 20] ^ 0x01);  // inside the second record
  writeFile(w.journal, damaged);
  w.logs.clear();

  TransferDB again{w.paths, w.logs.log(), w.clock};
  again.loadDB();
  const fs::path copy = w.journal.string() + ".corrupt-20261214T055400Z";
  EXPECT_THAT(w.logs.messages("DB-ERROR"),
              ElementsAre("Error parsing database journal: record 2 at byte " + std::to_string(firstEnd) +
                              ": checksum mismatch",
                          "Damaged database journal kept as " + copy.string()));
  EXPECT_THAT(w.logs.text(), ::testing::Not(HasSubstr("supersecrettoken")));
  EXPECT_EQ(readFile(copy), damaged);
  // What came before the damage is written into database.json at once; later changes go to a new journal.
  EXPECT_THAT(w.logs.messages("DB"),
              ElementsAre("No existing database found. Creating new.",
                          "Database journal replayed (1 change(s) since database.json was written).",
                          "Database loaded successfully (1 active transfer(s)).",
                          "Database atomically updated (1 active transfers)."));
  EXPECT_THAT(readFile(w.paths.database), HasSubstr("supersecrettoken-a"));
  ASSERT_TRUE(again.record("token-d", w.entry("transfer_d"))->recorded);
  EXPECT_THAT(w.tokensAfterRestart(), ElementsAre("supersecrettoken-a", "token-d"));
  EXPECT_EQ(readFile(copy), damaged);
}

TEST(TransferJournal, AJournalThatCannotBeReadIsKeptAsideAndANewOneStarts) {
  JournalWorld w;
  fs::create_directory(w.journal);  // reading a directory fails even for root
  w.db.loadDB();
  const fs::path copy = w.journal.string() + ".corrupt-20261214T055400Z";
  EXPECT_THAT(w.logs.messages("DB-ERROR"),
              ElementsAre("Could not read database journal: read " + w.journal.string() + ": Is a directory",
                          "Damaged database journal kept as " + copy.string()));
  EXPECT_TRUE(fs::is_directory(copy));
  w.record("token-a");
  EXPECT_THAT(w.tokensAfterRestart(), ElementsAre("token-a"));
}

TEST(TransferJournal, AFailedRewriteKeepsTheJournalWholeAndTheNextOneSucceeds) {
  JournalWorld w;
  std::atomic<bool> failing{true};
  w.files.fault = [&](FaultySnapshotFiles::Call call) {
    return failing && call == FaultySnapshotFiles::Call::Rename ? EIO : 0;
  };
  w.record("token-a");
  w.record("token-b");
  const std::string journalBefore = readFile(w.journal);
  const auto rewritten = w.db.rewriteFromJournal();
  ASSERT_FALSE(rewritten);
  EXPECT_THAT(w.logs.messages("DB-ERROR"),
              ElementsAre("Error while atomically saving DB: rename " + w.paths.databaseTmp.string() + " " +
                          w.paths.database.string() + ": Input/output error"));
  EXPECT_EQ(readFile(w.journal), journalBefore);
  EXPECT_THAT(w.tokensAfterRestart(), ElementsAre("token-a", "token-b"));

  failing = false;
  ASSERT_TRUE(w.db.rewriteFromJournal());  // tried again although no change came since
  EXPECT_EQ(readFile(w.paths.database), transfer::encodeDatabase(*w.db.table().lock()));
  EXPECT_EQ(fs::file_size(w.journal), 0u);
}

}  // namespace
}  // namespace qs::storage::testing
