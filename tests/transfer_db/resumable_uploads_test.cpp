// The uploads in progress of a single server: their state across a restart, the partial files at start, and
// the creation's bounds.
#include "transfer_db/resumable_uploads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "support/faulty_snapshot_files.h"
#include "support/storage_fixture.h"
#include "transfer_db/resumable_store_json.h"

namespace qs::transfer {
namespace {
using namespace std::chrono_literals;
using qs::testing::FaultySnapshotFiles;

const CreationLimits kRoomy{1ULL << 40, 200ULL << 20, 10, 1000};

struct UploadsWorld : storage::testing::Base {
  FaultySnapshotFiles files;
  std::filesystem::path state = ResumableUploads::stateFileBeside(paths.database);
  ResumableUploads uploads{state, paths.uploads, logs.log(), files};

  ResumableUpload upload(const std::string& id, const std::string& token, std::uint64_t length = 100) const {
    return ResumableUpload{id, token, length, 0, clock.wallNow(), clock.wallNow(), "192.0.2.7"};
  }
  // A fresh process's view of the same files.
  std::vector<ResumableUpload> reload() {
    ResumableUploads again{state, paths.uploads, logs.log()};
    again.load(clock.wallNow());
    return *again.listAll();
  }
  std::filesystem::path partial(const std::string& id) const { return paths.uploads / partialFileName(id); }
};

const std::string kIdA(32, 'a'), kIdB(32, 'b'), kIdC(32, 'c');

TEST(ResumableUploads, StateSurvivesARestartWithItsOffsetAndTimes) {
  UploadsWorld w;
  qs::testing::writeFile(w.partial(kIdA), "");
  ASSERT_EQ(w.uploads.create(w.upload(kIdA, "tok-a"), kRoomy)->refusal, CreateOutcome::Refusal::None);
  ASSERT_EQ(w.uploads.beginAppend(kIdA, 0, w.clock.wallNow())->state, AppendGrant::State::Granted);
  qs::testing::writeFile(w.partial(kIdA), std::string(40, 'x'));
  w.clock.advance(90s);
  ASSERT_TRUE(w.uploads.recordOffset(kIdA, 40, w.clock.wallNow()));
  w.uploads.endAppend(kIdA);

  const auto loaded = w.reload();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].token, "tok-a");
  EXPECT_EQ(loaded[0].offset, 40u);
  EXPECT_EQ(loaded[0].length, 100u);
  EXPECT_EQ(loaded[0].created, w.clock.wallNow() - 90s);
  EXPECT_EQ(loaded[0].lastByte, w.clock.wallNow());
  EXPECT_EQ(loaded[0].remoteIP, "192.0.2.7");
}

TEST(ResumableUploads, StartCutsPartialFilesBackToTheirRecordedOffsetAndDropsWhatNoUploadNames) {
  UploadsWorld w;
  std::vector<ResumableUpload> recorded{w.upload(kIdA, "tok-a"), w.upload(kIdB, "tok-b"), w.upload(kIdC, "tok-c")};
  recorded[0].offset = 30;  // the file holds more: bytes that arrived but were never acknowledged
  recorded[1].offset = 30;  // the file holds less than recorded
  recorded[2].offset = 30;  // the file is gone
  qs::testing::writeFile(w.state, encodeResumable(recorded));
  qs::testing::writeFile(w.partial(kIdA), std::string(50, 'a'));
  qs::testing::writeFile(w.partial(kIdB), std::string(20, 'b'));
  qs::testing::writeFile(w.partial(std::string(32, 'd')), "nobody's");
  qs::testing::writeFile(w.paths.uploads / "transfer_0123_1.enc", "a payload");

  const auto loaded = w.reload();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].offset, 30u);
  EXPECT_EQ(std::filesystem::file_size(w.partial(kIdA)), 30u);
  EXPECT_EQ(loaded[1].offset, 20u);
  EXPECT_EQ(std::filesystem::file_size(w.partial(kIdB)), 20u);
  EXPECT_FALSE(std::filesystem::exists(w.partial(std::string(32, 'd'))));
  EXPECT_EQ(qs::testing::readFile(w.paths.uploads / "transfer_0123_1.enc"), "a payload");
  EXPECT_THAT(w.logs.messages("RESUMABLE"),
              ::testing::ElementsAre("Upload cccc...cccc (token ***) dropped: its partial file is missing",
                          "2 upload(s) in progress resumed."));
}

TEST(ResumableUploads, AnOffsetThatIsNotSavedStaysAsItWas) {
  UploadsWorld w;
  ASSERT_EQ(w.uploads.create(w.upload(kIdA, "tok-a"), kRoomy)->refusal, CreateOutcome::Refusal::None);
  ASSERT_EQ(w.uploads.beginAppend(kIdA, 0, w.clock.wallNow())->state, AppendGrant::State::Granted);
  w.files.fault = [](FaultySnapshotFiles::Call c) { return c == FaultySnapshotFiles::Call::SyncTemporary ? EIO : 0; };
  EXPECT_FALSE(w.uploads.recordOffset(kIdA, 40, w.clock.wallNow()));
  w.uploads.endAppend(kIdA);
  EXPECT_EQ((*w.uploads.find(kIdA, w.clock.wallNow()))->offset, 0u);
  EXPECT_EQ(w.uploads.beginAppend(kIdA, 0, w.clock.wallNow())->state, AppendGrant::State::Granted);
}

TEST(ResumableUploads, CreationIsRefusedOverEachBound) {
  struct Case {
    const char* name;
    CreationLimits limits;
    std::string token;
    std::string address;
    CreateOutcome::Refusal refusal;
  };
  // One upload of 100 bytes with 40 received is in progress from 192.0.2.7: 60 bytes are still owed.
  for (const Case& c : {
           Case{"the same token", kRoomy, "tok-a", "192.0.2.9", CreateOutcome::Refusal::TokenReserved},
           Case{"owed bytes take the space under the floor", {1059, 1000, 10, 1000}, "tok-b", "192.0.2.9",
                CreateOutcome::Refusal::StorageFull},
           Case{"exactly the floor left", {1060, 1000, 10, 1000}, "tok-b", "192.0.2.9", CreateOutcome::Refusal::None},
           Case{"the address's bound", {1ULL << 40, 0, 1, 1000}, "tok-b", "192.0.2.7", CreateOutcome::Refusal::AddressBound},
           Case{"another address", {1ULL << 40, 0, 1, 1000}, "tok-b", "192.0.2.9", CreateOutcome::Refusal::None},
           Case{"the server's bound", {1ULL << 40, 0, 10, 1}, "tok-b", "192.0.2.9", CreateOutcome::Refusal::TotalBound},
       }) {
    SCOPED_TRACE(c.name);
    UploadsWorld w;
    ASSERT_EQ(w.uploads.create(w.upload(kIdA, "tok-a"), kRoomy)->refusal, CreateOutcome::Refusal::None);
    ASSERT_EQ(w.uploads.beginAppend(kIdA, 0, w.clock.wallNow())->state, AppendGrant::State::Granted);
    ASSERT_TRUE(w.uploads.recordOffset(kIdA, 40, w.clock.wallNow()));
    w.uploads.endAppend(kIdA);
    ResumableUpload next = w.upload(kIdB, c.token);
    next.remoteIP = c.address;
    EXPECT_EQ(w.uploads.create(next, c.limits)->refusal, c.refusal);
    EXPECT_EQ(w.uploads.listAll()->size(), c.refusal == CreateOutcome::Refusal::None ? 2u : 1u);
  }
}

TEST(ResumableUploads, ExpiredUploadsTheCleanupHasNotReachedHoldNothingBack) {
  UploadsWorld w;
  ASSERT_EQ(w.uploads.create(w.upload(kIdA, "tok-a", 1000), kRoomy)->refusal, CreateOutcome::Refusal::None);
  w.clock.advance(6h + 1s);
  // Neither its token, its bytes still owed, its address's count nor the server's count hold the next one back.
  ResumableUpload next = w.upload(kIdB, "tok-a", 1);
  EXPECT_EQ(w.uploads.create(next, {1000, 1000, 1, 1})->refusal, CreateOutcome::Refusal::None);
}

TEST(ResumableUploads, ExpiredUploadsAreTakenOutUnlessOneIsBeingAppendedTo) {
  UploadsWorld w;
  ASSERT_EQ(w.uploads.create(w.upload(kIdA, "tok-a"), kRoomy)->refusal, CreateOutcome::Refusal::None);
  ASSERT_EQ(w.uploads.create(w.upload(kIdB, "tok-b"), kRoomy)->refusal, CreateOutcome::Refusal::None);
  ASSERT_EQ(w.uploads.beginAppend(kIdB, 0, w.clock.wallNow())->state, AppendGrant::State::Granted);
  w.clock.advance(6h);
  EXPECT_TRUE(w.uploads.takeExpired(w.clock.wallNow())->empty());  // exactly six hours idle: still alive
  w.clock.advance(1ns);
  const auto taken = *w.uploads.takeExpired(w.clock.wallNow());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].id, kIdA);
  EXPECT_FALSE(*w.uploads.reservation("tok-a", w.clock.wallNow()));
  EXPECT_TRUE(*w.uploads.reservation("tok-b", w.clock.wallNow()));
  qs::testing::writeFile(w.partial(kIdB), "");
  EXPECT_EQ(w.reload().size(), 1u);  // the state file lost the expired one too
}

}  // namespace
}  // namespace qs::transfer
