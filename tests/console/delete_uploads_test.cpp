// The console's delete-all ends the resumable uploads in progress too: their state and partial files go, and
// their tokens are free again.
#include "fixture.h"
#include "support/process.h"

namespace qs::console::testing {
namespace {

namespace fs = std::filesystem;
using qs::testing::writeFile;
const std::string kPromptText(kPrompt);

TEST(DeleteAll, EndsTheUploadsInProgressAndFreesTheirTokens) {
  ConsoleFixture f;
  writeFile(f.paths.uploads / "transfer_one.enc", std::string(1024, 'x'));
  f.addTransfer("token-one-1111", "transfer_one.enc", f.clock.wallNow(), 1024);
  const transfer::CreationLimits limits{100 * kGiB, 0, 10, 10};
  struct Upload {
    std::string id, token;
    std::uint64_t length, offset;
  };
  const std::vector<Upload> uploads = {{std::string(32, 'a'), "token-res-aaaa", 4096, 2048},
                                       {std::string(32, 'b'), "token-res-bbbb", 100, 0}};
  for (const Upload& u : uploads) {
    writeFile(f.paths.uploads / transfer::partialFileName(u.id), std::string(u.offset, 'r'));
    const transfer::ResumableUpload upload{u.id, u.token, u.length, u.offset, f.clock.wallNow(), f.clock.wallNow(),
                                           "192.0.2.9"};
    ASSERT_EQ(f.resumable.create(upload, limits)->refusal, transfer::CreateOutcome::Refusal::None);
  }

  EXPECT_EQ(f.session("delete\ny\n"),
            kPromptText + "Are you sure you want to delete all active transfers? (y/n): " +
                "\n[SUCCESS] All active transfers have been deleted: 3 file(s) removed (3.00 KB storage freed).\n\n" +
                kPromptText);
  EXPECT_TRUE(f.resumable.listAll()->empty());
  for (const Upload& u : uploads) {
    SCOPED_TRACE(u.token);
    EXPECT_FALSE(fs::exists(f.paths.uploads / transfer::partialFileName(u.id)));
    EXPECT_FALSE(*f.resumable.reservation(u.token, f.clock.wallNow()));
  }
  EXPECT_TRUE(f.db.table().lock()->empty());
  EXPECT_THAT(f.capture.messages("CLEANUP"),
              ::testing::ElementsAre(
                  "MANUAL: Deleting resumable upload in progress: resumable_aaaa...aaaa.part (Token: toke...aaaa, "
                  "2.00 KB of 4.00 KB received)",
                  "MANUAL: Deleting resumable upload in progress: resumable_bbbb...bbbb.part (Token: toke...bbbb, "
                  "0 B of 100 B received)",
                  "MANUAL: All active transfers deleted (3 file(s), 3.00 KB storage freed)."));

  // The state on disk agrees: a restart finds no upload in progress.
  transfer::ResumableUploads restarted{transfer::ResumableUploads::stateFileBeside(f.paths.database), f.paths.uploads,
                                       f.capture.log()};
  restarted.load(f.clock.wallNow());
  EXPECT_TRUE(restarted.listAll()->empty());
}

}  // namespace
}  // namespace qs::console::testing
