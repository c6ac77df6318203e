// Changes of the transfer table that run at once: records of one token that race, waiters that share a journal
// write, and the routine that rewrites database.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/stop_signal.h"
#include "support/storage_fixture.h"
#include "support/eventually.h"
#include "support/faulty_snapshot_files.h"
#include "restart_view.h"
#include "transfer_db/transfer_db.h"

namespace qs::storage::testing {
namespace {
using namespace std::chrono_literals;
using qs::testing::FaultySnapshotFiles;
using ::testing::ElementsAre;
using transfer::FileEntry;
using transfer::RecordOutcome;
using transfer::TransferDB;

// Flushes of the journal answered in turn: the first is held until released, each answer an errno (0: the
// flush runs); flushes past the script run.
class ScriptedSyncs {
 public:
  explicit ScriptedSyncs(std::vector<int> answers) : answers_(std::move(answers)) {}
  int operator()(FaultySnapshotFiles::Call call) {
    if (call != FaultySnapshotFiles::Call::SyncJournal) return 0;
    std::unique_lock lock(mutex_);
    const std::size_t n = next_++;
    if (n == 0) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return n < answers_.size() ? answers_[n] : 0;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> answers_;
  std::size_t next_ = 0;
  bool held_ = false;
  bool released_ = false;
};

struct RacingWorld : Base {
  FaultySnapshotFiles files;
  TransferDB db{paths, logs.log(), clock, files};
  FileEntry entry(const std::string& name) const { return FileEntry{name, clock.wallNow(), 1, "192.0.2.1"}; }
  // Records on a thread of its own; the outcome is there once the thread is joined.
  std::thread recordLater(const std::string& token, std::optional<RecordOutcome>& out) {
    return std::thread([this, token, &out] { out = *db.record(token, entry("transfer_" + token)); });
  }
  bool holds(const std::string& token) { return db.table().lock()->count(token) == 1; }
  std::vector<std::string> tokensOnDisk() { return tokensAfterRestart(paths, logs.log(), clock); }
  std::vector<std::string> tokensInMemory() {
    std::vector<std::string> tokens;
    for (const auto& [token, e] : *db.table().lock()) tokens.push_back(token);
    return tokens;
  }
  std::string syncFailure() const {
    return "fdatasync " + transfer::journalBeside(paths.database).string() + ": Input/output error";
  }
};

TEST(TransferRecordRace, OfEightRecordsOfOneTokenAtOnceExactlyOneIsRecorded) {
  RacingWorld w;
  std::atomic<int> ready{0};
  std::vector<std::optional<RecordOutcome>> outcomes(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 8) std::this_thread::yield();
      outcomes[i] = *w.db.record("one-token-0001", w.entry("transfer_" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  int recorded = 0;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->notSaved);
    if (o->recorded) ++recorded;
  }
  ASSERT_EQ(recorded, 1);
  const std::string winner = w.db.table().lock()->at("one-token-0001").DiskFilename;
  for (const auto& o : outcomes) {
    if (o->recorded) continue;
    ASSERT_TRUE(o->holder);
    EXPECT_EQ(o->holder->DiskFilename, winner);
  }
  TransferDB again{w.paths, w.logs.log(), w.clock};
  again.loadDB();
  EXPECT_EQ(again.table().lock()->at("one-token-0001").DiskFilename, winner);
}

TEST(TransferJournal, TheRewriteRoutineRewritesWhileChangesArriveAndStopsWhenTheSignalFires) {
  RacingWorld w;
  StopSignal stop;
  std::thread routine([&] { w.db.rewriteRoutine(stop, 1ms); });
  ASSERT_TRUE(w.db.record("token-a", w.entry("transfer_a"))->recorded);
  EXPECT_TRUE(qs::testing::eventually([&] {
    return std::filesystem::exists(w.paths.database) &&
           qs::testing::readFile(w.paths.database).find("token-a") != std::string::npos;
  }));
  stop.requestShutdown();
  routine.join();
}

// Records that arrive while a group is being flushed wait together and share the next flush.
TEST(TransferRecordRace, RecordsThatWaitWhileAGroupIsFlushedShareOneFlush) {
  RacingWorld w;
  ScriptedSyncs syncs({});
  w.files.fault = [&](FaultySnapshotFiles::Call call) { return syncs(call); };
  std::vector<std::optional<RecordOutcome>> outcomes(5);
  std::vector<std::thread> threads;
  threads.push_back(w.recordLater("token-0", outcomes[0]));
  ASSERT_TRUE(syncs.waitUntilHeld());
  for (int i = 1; i < 5; ++i) threads.push_back(w.recordLater("token-" + std::to_string(i), outcomes[i]));
  ASSERT_TRUE(qs::testing::eventually([&] { return w.db.table().lock()->size() == 5; }));
  syncs.release();
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) EXPECT_TRUE(o && o->recorded);
  EXPECT_EQ(syncs.calls(), 2u);
  EXPECT_THAT(w.tokensOnDisk(), ElementsAre("token-0", "token-1", "token-2", "token-3", "token-4"));
}

// A fails with its journal write; B and a removal came while it was being written: they are written as the
// next group, and A's record is nowhere.
TEST(TransferRecordRace, AFailedJournalWriteFailsItsOwnWaitersAndTheNextGroupIsWrittenWithoutTheirRecords) {
  RacingWorld w;
  (*w.db.table().lock())["old-token-0001"] = w.entry("transfer_old");
  ASSERT_TRUE(w.db.save());
  // The first flush fails, and so does the one that cuts the failed group off again; the next append cuts
  // it off before it writes.
  ScriptedSyncs syncs({EIO, EIO});
  w.files.fault = [&](FaultySnapshotFiles::Call call) { return syncs(call); };

  std::optional<RecordOutcome> a, b;
  std::thread ta = w.recordLater("token-a", a);
  ASSERT_TRUE(syncs.waitUntilHeld());
  std::thread tb = w.recordLater("token-b", b);
  std::optional<bool> removed;
  std::thread tr([&] { removed = *w.db.removeIfNames("old-token-0001", "transfer_old"); });
  ASSERT_TRUE(qs::testing::eventually([&] { return w.holds("token-b") && !w.holds("old-token-0001"); }));
  syncs.release();
  ta.join();
  tb.join();
  tr.join();

  ASSERT_TRUE(a && a->notSaved);
  EXPECT_FALSE(a->recorded);
  EXPECT_EQ(a->notSaved->message(), w.syncFailure());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->recorded);
  EXPECT_EQ(removed, std::optional<bool>(true));
  EXPECT_THAT(w.tokensInMemory(), ElementsAre("token-b"));
  EXPECT_THAT(w.tokensOnDisk(), ElementsAre("token-b"));
  EXPECT_THAT(w.logs.messages("DB-ERROR"), ElementsAre("Error writing database journal: " + w.syncFailure()));

  ASSERT_TRUE(w.db.record("token-c", w.entry("transfer_token-c"))->recorded);
  EXPECT_THAT(w.tokensOnDisk(), ElementsAre("token-b", "token-c"));
  ASSERT_TRUE(w.db.rewriteFromJournal());
  EXPECT_THAT(w.tokensOnDisk(), ElementsAre("token-b", "token-c"));
}

// X's group is written; A and B waited together for the next one, which fails: both fail, X stays, and
// neither reaches the disk.
TEST(TransferRecordRace, WaitersThatShareAFailedJournalWriteAllFailAndTheOneBeforeStays) {
  RacingWorld w;
  ScriptedSyncs syncs({0, EIO});
  w.files.fault = [&](FaultySnapshotFiles::Call call) { return syncs(call); };

  std::optional<RecordOutcome> x, a, b;
  std::thread tx = w.recordLater("token-x", x);
  ASSERT_TRUE(syncs.waitUntilHeld());
  std::thread ta = w.recordLater("token-a", a);
  std::thread tb = w.recordLater("token-b", b);
  ASSERT_TRUE(qs::testing::eventually([&] { return w.holds("token-a") && w.holds("token-b"); }));
  syncs.release();
  tx.join();
  ta.join();
  tb.join();

  ASSERT_TRUE(x);
  EXPECT_TRUE(x->recorded);
  for (const auto* o : {&a, &b}) {
    ASSERT_TRUE(*o && (*o)->notSaved);
    EXPECT_FALSE((*o)->recorded);
    EXPECT_EQ((*o)->notSaved->message(), w.syncFailure());
  }
  EXPECT_THAT(w.tokensInMemory(), ElementsAre("token-x"));
  EXPECT_THAT(w.tokensOnDisk(), ElementsAre("token-x"));
  EXPECT_THAT(w.logs.messages("DB-ERROR"), ElementsAre("Error writing database journal: " + w.syncFailure()));
  EXPECT_THAT(w.logs.messages("DB"),
              ElementsAre("Database atomically updated (1 active transfers).",
                          "No existing database found. Creating new.",  // the journal holds the change
                          "Database journal replayed (1 change(s) since database.json was written).",
                          "Database loaded successfully (1 active transfer(s))."));
}

}  // namespace
}  // namespace qs::storage::testing
