// Saves of the uploads in progress from several threads at once: the file always ends with the newest state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/storage_fixture.h"
#include "transfer_db/resumable_uploads.h"

namespace qs::transfer {
namespace {

TEST(ResumableUploadsConcurrency, SavesFromManyThreadsLeaveTheNewestStateOnDisk) {
  storage::testing::Base world;
  const auto state = ResumableUploads::stateFileBeside(world.paths.database);
  ResumableUploads uploads{state, world.paths.uploads, world.logs.log()};
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%016x%016x", t, i);
        const auto now = world.clock.wallNow();
        qs::testing::writeFile(world.paths.uploads / partialFileName(id), std::string(7, 'x'));
        const ResumableUpload u{id, "tok-" + std::string(id), 10, 0, now, now, "192.0.2.1"};
        ASSERT_EQ(uploads.create(u, {1ULL << 40, 0, 1000, 1000})->refusal, CreateOutcome::Refusal::None);
        ASSERT_EQ(uploads.beginAppend(id, 0, now)->state, AppendGrant::State::Granted);
        ASSERT_TRUE(uploads.recordOffset(id, 7, now));
        uploads.endAppend(id);
        if (i % 2 == 1) {
          ASSERT_TRUE(uploads.remove(id));
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  ResumableUploads again{state, world.paths.uploads, world.logs.log()};
  again.load(world.clock.wallNow());
  const auto onDisk = *again.listAll();
  const auto inMemory = *uploads.listAll();
  ASSERT_EQ(onDisk.size(), static_cast<std::size_t>(kThreads * kEach / 2));
  ASSERT_EQ(onDisk.size(), inMemory.size());
  for (std::size_t i = 0; i < onDisk.size(); ++i) {
    EXPECT_EQ(onDisk[i].id, inMemory[i].id);
    EXPECT_EQ(onDisk[i].offset, 7u);
  }
}

}  // namespace
}  // namespace qs::transfer
