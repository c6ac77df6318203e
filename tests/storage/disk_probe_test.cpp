#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/storage_fixture.h"
#include "storage/storage.h"

namespace qs::storage::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs::testing::writeFile;

// Canned answers: counts the queries and returns whatever the test last put in.
struct CannedDisk {
  Result<DiskSpace> answer = DiskSpace{456, 123, 123};
  int queries = 0;
  DiskQuery query() {
    return [this](const fs::path&) {
      ++queries;
      return answer;
    };
  }
};

TEST(DiskProbe, FiguresFollowFromTotalAndFree) {
  struct Case {
    DiskSpace space;
    std::uint64_t used;
    double usedPercent, freePercent;
  };
  for (const Case& c : {Case{{456, 123, 123}, 333, 73.026315789, 26.973684211},
                        Case{{0, 0, 0}, 0, 0, 0},
                        Case{{100, 150, 150}, 0, 0, 150},
                        Case{{1000, 200, 100}, 800, 80, 10}}) {
    SCOPED_TRACE(c.space.total);
    const DiskUsage u = usageFrom(c.space);
    EXPECT_EQ(u.total, c.space.total);
    EXPECT_EQ(u.free, c.space.free);
    EXPECT_EQ(u.available, c.space.available);
    EXPECT_EQ(u.used, c.used);
    EXPECT_NEAR(u.usedPercent, c.usedPercent, 1e-6);
    EXPECT_NEAR(u.freePercent, c.freePercent, 1e-6);
  }
}

TEST(DiskProbe, SuccessIsReusedForJustUnderTenSeconds) {
  FakeClock clock;
  CannedDisk disk;
  DiskProbe probe{clock, disk.query()};
  ASSERT_TRUE(probe.getDiskUsage("uploads"));
  disk.answer = DiskSpace{1000, 500, 500};
  clock.advance(10s - 1ns);
  const auto cached = probe.getDiskUsage("uploads");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->total, 456u);
  EXPECT_EQ(disk.queries, 1);
  clock.advance(1ns);
  const auto fresh = probe.getDiskUsage("uploads");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->total, 1000u);
  EXPECT_EQ(disk.queries, 2);
}

TEST(DiskProbe, ZeroTotalAndFailuresAreNeverReused) {
  FakeClock clock;
  CannedDisk disk;
  disk.answer = DiskSpace{0, 0, 0};
  DiskProbe probe{clock, disk.query()};
  probe.getDiskSpace("uploads");
  probe.getDiskSpace("uploads");
  EXPECT_EQ(disk.queries, 2);

  disk.answer = DiskSpace{456, 123, 123};
  probe.getDiskSpace("uploads");
  clock.advance(10s);
  disk.answer = Error{StorageErrc::Unparsable};
  const auto failed = probe.getDiskUsage("uploads");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Could not parse storage data");
  // The figures from before the failure are too old to stand in for it.
  EXPECT_FALSE(probe.getDiskUsage("uploads"));
  EXPECT_EQ(disk.queries, 5);
}

TEST(DiskProbe, StatvfsReportsTheDriveOfTheDirectory) {
  TempDir dir;
  const auto space = statvfsQuery()(dir.path());
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->free, space->total);
  // Free is what the server may still write: root's reserve is neither free nor available, so it is
  // counted as used and the two shares make the whole drive.
  EXPECT_EQ(space->available, space->free);
  const DiskUsage usage = usageFrom(*space);
  EXPECT_EQ(usage.used + usage.free, usage.total);
  EXPECT_NEAR(usage.usedPercent + usage.freePercent, 100.0, 1e-9);
}

TEST(DiskProbe, StatvfsFailureNamesTheQuery) {
  TempDir dir;
  const auto space = statvfsQuery()(dir / "missing");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().message(), "statvfs disk query failed: No such file or directory");
}

TEST(DiskProbe, UploadDirUsageCountsFilesButNotDirectories) {
  TempDir dir;
  writeFile(dir / "transfer_a", "12345");
  writeFile(dir / "other.txt", "123");
  fs::create_directory(dir / "transfer_dir");
  writeFile(dir / "transfer_dir" / "inner", "1234567");
  const auto usage = getUploadDirUsage(dir.path());
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->files, 2);
  EXPECT_EQ(usage->bytes, 8);

  const auto missing = getUploadDirUsage(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace qs::storage::testing
