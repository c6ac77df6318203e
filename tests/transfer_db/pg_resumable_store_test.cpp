#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/config.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "pg_suite.h"
#include "support/temp_dir.h"
#include "transfer_db/pg_resumable_store.h"
#include "transfer_db/pg_transfer_store.h"

namespace qs::transfer::testing {
namespace {

using namespace std::chrono_literals;
using qs::testing::FakeClock;
using qs::testing::LogCapture;
using qs::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;
using State = AppendGrant::State;
using Refusal = CreateOutcome::Refusal;

constexpr auto kLease = 10s;

// Two servers' stores on one database: each with its transfer store and its own connections, as two nodes.
class PgResumable : public PgSuite {
 protected:
  struct Node {
    std::unique_ptr<PgTransferStore> transfers;
    std::unique_ptr<PgResumableStore> uploads;
  };

  void SetUp() override {
    PgSuite::SetUp();
    if (IsSkipped()) return;
    clock_.setWall(std::chrono::system_clock::now());
    a_ = makeNode("node-a");
    b_ = makeNode("node-b");
  }

  Node makeNode(const std::string& id) {
    PgStoreSettings pg;
    pg.uri = uri_;
    pg.uploads = dir_ / "uploads";
    pg.firstRetry = 200ms;
    Node n;
    n.transfers = std::make_unique<PgTransferStore>(pg, capture_.log());
    EXPECT_TRUE(n.transfers->open());
    PgResumableSettings settings;
    settings.nodeId = id;
    settings.lease = kLease;
    settings.renewEvery = 0ms;  // renewed by hand, at the fake clock's instants
    n.uploads = std::make_unique<PgResumableStore>(settings, n.transfers->pool(), clock_, capture_.log());
    return n;
  }
  ResumableUpload upload(const std::string& token, std::uint64_t length = 1000, const std::string& ip = "192.0.2.7") {
    static std::atomic<int> ids{0};
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++ids);
    const auto now = clock_.wallNow();
    return ResumableUpload{id, token, length, 0, now, now, ip};
  }
  static CreationLimits roomy() { return CreationLimits{1ull << 40, 200ull << 20, 10, 1000}; }
  std::uint64_t offsetOf(const std::string& id) { return (*a_.uploads->find(id, clock_.wallNow()))->offset; }

  TempDir dir_;
  FakeClock clock_;
  ConfigStore config_{dir_ / "config.json"};
  LogCapture capture_{config_, clock_};
  Node a_, b_;
};

TEST_F(PgResumable, TheRightToAppendIsOneRequestsUntilGivenUpOrLapsed) {
  const ResumableUpload u = upload("token-1");
  ASSERT_EQ(a_.uploads->create(u, roomy())->refusal, Refusal::None);
  const auto t = clock_.wallNow();

  EXPECT_EQ(a_.uploads->beginAppend(u.id, 0, t)->state, State::Granted);
  EXPECT_EQ(b_.uploads->beginAppend(u.id, 0, t + 5s)->state, State::Busy);
  EXPECT_EQ(a_.uploads->beginAppend(u.id, 0, t + 5s)->state, State::Busy);  // a second request of the same server
  EXPECT_EQ(b_.uploads->beginAppend(u.id, std::nullopt, t + kLease)->state, State::Busy);  // up to its last instant

  // Its server died: once the lease has run out, another takes the upload at the recorded offset.
  EXPECT_EQ(b_.uploads->beginAppend(u.id, 0, t + kLease + 1s)->state, State::Granted);
  // The first holder, back, records nothing and learns so.
  const auto late = a_.uploads->recordOffset(u.id, 600, t + kLease + 2s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, PgStoreErrc::LeaseLost);
  a_.uploads->endAppend(u.id);
  EXPECT_EQ(offsetOf(u.id), 0u);

  // The new holder's offset is recorded, and with it the lease is given up for the next request, anywhere.
  ASSERT_TRUE(b_.uploads->recordOffset(u.id, 400, t + kLease + 3s));
  EXPECT_EQ(offsetOf(u.id), 400u);
  EXPECT_EQ(a_.uploads->beginAppend(u.id, 0, t + kLease + 4s)->state, State::OffsetMismatch);
  const auto resumed = a_.uploads->beginAppend(u.id, 400, t + kLease + 4s);
  ASSERT_EQ(resumed->state, State::Granted);
  EXPECT_EQ(resumed->upload.offset, 400u);

  // Given up as its request ends: at once for the sender's next request on the same server, and in the
  // background for the others.
  a_.uploads->endAppend(u.id);
  ASSERT_EQ(a_.uploads->beginAppend(u.id, 400, t + kLease + 5s)->state, State::Granted);
  a_.uploads->endAppend(u.id);
  a_.uploads->flushReleases();
  EXPECT_EQ(b_.uploads->beginAppend(u.id, 400, t + kLease + 5s)->state, State::Granted);
}

TEST_F(PgResumable, ARenewedLeaseKeepsTheUploadAndOneUnrenewedOrFoundGoneWritesAndRecordsNothing) {
  const ResumableUpload u = upload("token-1");
  ASSERT_EQ(a_.uploads->create(u, roomy())->refusal, Refusal::None);
  const auto t = clock_.wallNow();
  ASSERT_EQ(a_.uploads->beginAppend(u.id, 0, t)->state, State::Granted);
  EXPECT_TRUE(a_.uploads->stillHolds(u.id));
  // Unrenewed for three quarters of the lease, the holder writes no more: another server's clock may run ahead.
  clock_.advance(8s);
  EXPECT_EQ(a_.uploads->stillHolds(u.id).error().code, PgStoreErrc::LeaseLost);
  a_.uploads->renewLeases();  // now runs to t + 18 s
  EXPECT_TRUE(a_.uploads->stillHolds(u.id));
  EXPECT_EQ(b_.uploads->beginAppend(u.id, 0, t + 15s)->state, State::Busy);
  ASSERT_EQ(b_.uploads->beginAppend(u.id, 0, t + 19s)->state, State::Granted);
  // The renewal finds the lease gone: the holder writes nothing more, and its record is refused untried.
  a_.uploads->renewLeases();
  EXPECT_EQ(a_.uploads->stillHolds(u.id).error().code, PgStoreErrc::LeaseLost);
  EXPECT_EQ(a_.uploads->recordOffset(u.id, 10, t + 19s).error().code, PgStoreErrc::LeaseLost);
  EXPECT_EQ(offsetOf(u.id), 0u);
}

TEST_F(PgResumable, TheWholeUploadKeepsItsLeaseForTheCompletion) {
  const ResumableUpload u = upload("token-1", 100);
  ASSERT_EQ(a_.uploads->create(u, roomy())->refusal, Refusal::None);
  const auto t = clock_.wallNow();
  ASSERT_EQ(a_.uploads->beginAppend(u.id, 0, t)->state, State::Granted);
  ASSERT_TRUE(a_.uploads->recordOffset(u.id, 100, t + 1s));
  EXPECT_EQ(b_.uploads->beginAppend(u.id, std::nullopt, t + 2s)->state, State::Busy);

  // Its completion records the transfer, which takes the upload's row in the same transaction: the token is
  // not left reserved by an upload that is done.
  const FileEntry entry{"transfer_000000000001_1.enc", t + 2s, 100, "192.0.2.7"};
  EXPECT_TRUE(a_.transfers->record("token-1", entry)->recorded);
  EXPECT_FALSE(*b_.uploads->find(u.id, t + 3s));
  EXPECT_FALSE(*b_.uploads->reservation("token-1", t + 3s));
  EXPECT_TRUE(a_.uploads->remove(u.id));
}

TEST_F(PgResumable, AReservationAndATransferOfOneTokenExcludeEachOtherAcrossServers) {
  const auto t = clock_.wallNow();
  // An upload in progress on one server: a form upload's record on the other is refused, naming it.
  const ResumableUpload u = upload("reserved");
  ASSERT_EQ(a_.uploads->create(u, roomy())->refusal, Refusal::None);
  const auto refused = b_.transfers->record("reserved", FileEntry{"transfer_000000000002_1.enc", t, 5, "192.0.2.9"});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->recorded);
  ASSERT_TRUE(refused->holder);
  EXPECT_THAT(refused->holder->DiskFilename, ::testing::StartsWith("resumable_"));
  EXPECT_EQ(b_.uploads->reservation("reserved", t)->value().id, u.id);

  // A live transfer on one server: a creation of its token on the other is refused, naming it.
  ASSERT_TRUE(a_.transfers->record("taken", FileEntry{"transfer_000000000003_1.enc", t, 5, "192.0.2.9"})->recorded);
  const auto taken = b_.uploads->create(upload("taken"), roomy());
  EXPECT_EQ(taken->refusal, Refusal::TokenReserved);
  ASSERT_TRUE(taken->taken);
  EXPECT_EQ(taken->taken->DiskFilename, "transfer_000000000003_1.enc");
  // Another upload of a reserved token is refused too.
  const auto second = b_.uploads->create(upload("reserved"), roomy());
  EXPECT_EQ(second->refusal, Refusal::TokenReserved);
  EXPECT_EQ(second->holder->id, u.id);
}

TEST_F(PgResumable, ACreationAndARecordOfOneTokenAtOnceOnTwoServersNeverBothGetIt) {
  for (int round = 0; round < 20; ++round) {
    const std::string token = "raced-" + std::to_string(round);
    const ResumableUpload u = upload(token);
    Result<CreateOutcome> created{CreateOutcome{}};
    Result<RecordOutcome> recorded{RecordOutcome{}};
    std::thread creating([&] { created = a_.uploads->create(u, {1ull << 40, 0, 100, 100}); });
    std::thread recording([&] {
      recorded = b_.transfers->record(token, FileEntry{"transfer_00000000000" + std::to_string(round % 10) + "_1.enc",
                                                        clock_.wallNow(), 5, "192.0.2.9"});
    });
    creating.join();
    recording.join();
    ASSERT_TRUE(created && recorded) << round;
    const bool uploadGotIt = created->refusal == Refusal::None;
    EXPECT_NE(uploadGotIt, recorded->recorded) << round;
    EXPECT_EQ(created->refusal, uploadGotIt ? Refusal::None : Refusal::TokenReserved) << round;
    // Whichever came second was refused by what the first wrote.
    if (uploadGotIt) EXPECT_THAT(recorded->holder.value_or(FileEntry{}).DiskFilename, StartsWith("resumable_"));
    else EXPECT_TRUE(created->taken) << round;
  }
}

TEST_F(PgResumable, TheBoundsAtCreationCountEveryServersUploads) {
  struct Case {
    const char* what;
    CreationLimits limits;
    const char* ip;
    Refusal expected;
  };
  // On record: 1000 bytes still owed from 192.0.2.7, on the other server.
  ASSERT_EQ(a_.uploads->create(upload("owed", 1000), roomy())->refusal, Refusal::None);
  const std::vector<Case> cases{
      {"room for the floor and what is owed", {1200, 200, 10, 10}, "192.0.2.8", Refusal::None},
      {"what is owed leaves less than the floor", {1199, 200, 10, 10}, "192.0.2.8", Refusal::StorageFull},
      {"the address has its bound", {1ull << 40, 200, 1, 10}, "192.0.2.7", Refusal::AddressBound},
      {"another address is free", {1ull << 40, 200, 1, 10}, "192.0.2.9", Refusal::None},
      {"the server has its bound", {1ull << 40, 200, 10, 3}, "192.0.2.10", Refusal::TotalBound},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto out = b_.uploads->create(upload("token-" + std::to_string(++n), 0, c.ip), c.limits);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->refusal, c.expected) << c.what;
  }
}

TEST_F(PgResumable, CreationsAtOnceOnTwoServersPassABoundOnlyOneFits) {
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const auto out = (i % 2 ? a_ : b_).uploads->create(upload("token-" + std::to_string(i)), {1ull << 40, 0, 10, 1});
      if (out && out->refusal == Refusal::None) ++created;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), 1);
}

TEST_F(PgResumable, TheCleanupTakesExpiredUploadsThatNoOneHolds) {
  const ResumableUpload idle = upload("idle"), held = upload("held");
  ASSERT_EQ(a_.uploads->create(idle, roomy())->refusal, Refusal::None);
  ASSERT_EQ(a_.uploads->create(held, roomy())->refusal, Refusal::None);
  const auto t = clock_.wallNow();
  const auto lapsed = t + kResumableIdleLifetime + 1s;
  ASSERT_EQ(a_.uploads->beginAppend(held.id, 0, lapsed - 2s)->state, State::Granted);
  EXPECT_FALSE(*b_.uploads->find(idle.id, lapsed));
  EXPECT_TRUE(*b_.uploads->find(held.id, lapsed));  // an append is running: it does not expire under it
  const auto taken = b_.uploads->takeExpired(lapsed);
  ASSERT_TRUE(taken);
  ASSERT_THAT(*taken, SizeIs(1));
  EXPECT_EQ(taken->front().id, idle.id);
  EXPECT_EQ(taken->front().token, "idle");
  EXPECT_THAT(*b_.uploads->takeExpired(lapsed), SizeIs(0));  // taken by one cleanup only
  // Once its lease has lapsed too, it is the cleanup's.
  EXPECT_THAT(*b_.uploads->takeExpired(lapsed + kLease), SizeIs(1));
}

TEST_F(PgResumable, AnOutageFailsTheCallsAndIsLoggedOnceAsTheTransferTablesIs) {
  const ResumableUpload u = upload("token-1");
  ASSERT_EQ(a_.uploads->create(u, roomy())->refusal, Refusal::None);
  server_->stop();
  const auto t = clock_.wallNow();
  EXPECT_FALSE(a_.uploads->find(u.id, t));
  EXPECT_FALSE(a_.uploads->beginAppend(u.id, 0, t));
  EXPECT_FALSE(a_.uploads->create(upload("token-2"), roomy()));
  EXPECT_FALSE(a_.transfers->lookup("token-1"));
  EXPECT_THAT(capture_.messages("DB-ERROR"), SizeIs(1));
  server_->start();
  EXPECT_TRUE(qs::testing::eventually([&] { return static_cast<bool>(a_.uploads->find(u.id, t)); }));
  EXPECT_EQ(a_.uploads->beginAppend(u.id, 0, t)->state, State::Granted);
  EXPECT_THAT(capture_.messages("DB"), ElementsAre("Transfer database available again."));
}

}  // namespace
}  // namespace qs::transfer::testing
