// Resumable uploads from creation to download, expiry and termination, over HTTP/1.1 and HTTP/2.
#include "core/format.h"
#include "tus_fixture.h"

namespace qs::testing {
namespace {

// Several PATCHes of one payload, a HEAD before each, then the download; answers the downloaded file.
std::filesystem::path uploadInChunks(EndpointFixture& f, TusDriver& tus, const std::string& bytes,
                                     std::size_t chunk) {
  const TusAnswer created = tus.create(kTusToken, bytes.size());
  EXPECT_EQ(created.status, 201);
  const std::string id = TusDriver::idOf(created);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const TusAnswer head = tus.send("HEAD", "/upload/tus/" + id);
    EXPECT_EQ(head.header("upload-offset"), std::to_string(at));
    const std::size_t n = std::min(chunk, bytes.size() - at);
    const TusAnswer a = tus.patch(id, at, slice(f.dir.path(), bytes, at, n));
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.header("upload-offset"), std::to_string(at + n));
    EXPECT_EQ(a.header("tus-resumable"), "1.0.0");
    if (at + n < bytes.size()) {
      EXPECT_EQ(a.header("upload-expires"), transfer::httpDate(f.clock.wallNow() + 6h));
    }
  }
  const auto out = f.dir / "downloaded.bin";
  f.curl(tus.transport().empty() ? std::vector<std::string>{"-o", out.string(), f.url("/download?token=" + kTusToken)}
                                 : std::vector<std::string>{"-k", "--http2", "-o", out.string(),
                                                            "https://127.0.0.1:" + std::to_string(f.port()) +
                                                                "/download?token=" + kTusToken});
  return out;
}

TEST(TusFlow, AnUploadInSeveralPatchesDownloadsAsTheSameBytes) {
  EndpointFixture f;
  TusDriver tus(f);
  const auto source = f.payload("source.bin", (5 << 20) + 12345);
  const std::string bytes = readFile(source);
  const auto out = uploadInChunks(f, tus, bytes, 1 << 20);
  EXPECT_EQ(sha256Of(out), sha256Of(source));

  // It finished as a form upload does: a transfer_ payload, its record, the upload line; the upload is gone.
  EXPECT_THAT(f.capture.messages("UPLOAD").back(),
              MatchesRegex("SUCCESS: transfer_[0-9a-f]{12}_[0-9]+\\.enc saved \\(5\\.01 MB in 0s, Token: "
                           "toke\\.\\.\\.6789\\) from 127\\.0\\.0\\.1"));
  EXPECT_TRUE(f.transferGone(kTusToken));
  EXPECT_EQ(readFile(transfer::ResumableUploads::stateFileBeside(f.paths.database)), "{}");
  EXPECT_TRUE(f.eventually([&] { return f.storedFiles().empty(); }));
  EXPECT_EQ(tus.send("HEAD", "/upload/tus/0102030405060708090a0b0c0d0e0f10").status, 404);
}

TEST(TusFlow, AnUploadOverHttp2DownloadsAsTheSameBytes) {
  EndpointFixture f(1 << 20, true);
  TusDriver tus(f, {"-k", "--http2"}, "https");
  const auto source = f.payload("source.bin", (3 << 20) + 7);
  const auto version = f.curl({"-k", "--http2", "-s", "-o", "/dev/null", "-w", "%{http_version}", "-X", "OPTIONS",
                               "https://127.0.0.1:" + std::to_string(f.port()) + "/upload/tus"});
  EXPECT_EQ(version.out, "2");
  const auto out = uploadInChunks(f, tus, readFile(source), 1 << 20);
  EXPECT_EQ(sha256Of(out), sha256Of(source));
}

TEST(TusFlow, CreationWithABodyAppendsItAsTheFirstPatch) {
  struct Case {
    std::size_t length, first;
    int patchStatus;  // of the PATCH with the rest; 0: none needed
  };
  for (const Case c : {Case{1000, 400, 204}, Case{1000, 1000, 0}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.length * 10000 + c.first);
    EndpointFixture f;
    TusDriver tus(f);
    const std::string bytes = readFile(f.payload("source.bin", c.length));
    const TusAnswer a = tus.create(kTusToken, c.length, {"Content-Type: application/offset+octet-stream"},
                                   slice(f.dir.path(), bytes, 0, c.first));
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.header("upload-offset"), std::to_string(c.first));
    EXPECT_THAT(a.header("location"), MatchesRegex("/upload/tus/[0-9a-f]{32}"));
    if (c.patchStatus) {
      EXPECT_EQ(tus.patch(TusDriver::idOf(a), c.first, slice(f.dir.path(), bytes, c.first, c.length - c.first)).status,
                c.patchStatus);
    }
    EXPECT_EQ(f.request({f.url("/download?token=" + kTusToken)}), std::pair(200, bytes));
  }
}

TEST(TusFlow, AnUploadExpiresSixHoursAfterItsLastByteOrADayAfterItsCreation) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> patchesAfter;  // each PATCH sends a byte, after this much more time
    std::chrono::seconds thenWait;
    int headStatus;
  };
  for (const Case& c : {Case{"idle exactly six hours", {}, 6h, 200}, Case{"idle six hours and a second", {}, 6h + 1s, 404},
                        Case{"kept busy for exactly a day", {5h, 5h, 5h, 5h}, 4h, 200},
                        Case{"kept busy past a day", {5h, 5h, 5h, 5h}, 4h + 1s, 404}}) {
    SCOPED_TRACE(c.name);
    EndpointFixture f;
    TusDriver tus(f);
    storage::Cleanup cleanup{f.db, f.protection, f.monitor, f.config, f.clock, f.capture.log(), 5min, &f.resumable};
    const std::string id = TusDriver::idOf(tus.create(kTusToken, 100));
    const auto one = f.payload("one.bin", 1);
    std::uint64_t offset = 0;
    for (const auto wait : c.patchesAfter) {
      f.clock.advance(wait);
      ASSERT_EQ(tus.patch(id, offset++, one).status, 204);
    }
    f.clock.advance(c.thenWait);
    EXPECT_EQ(tus.send("HEAD", "/upload/tus/" + id).status, c.headStatus);
    EXPECT_EQ(tus.patch(id, offset, one).status == 404, c.headStatus == 404);
    cleanup.runCleanup(false);
    const bool gone = !std::filesystem::exists(f.paths.uploads / ("resumable_" + id + ".part"));
    EXPECT_EQ(gone, c.headStatus == 404);
    if (c.headStatus == 404) {
      EXPECT_THAT(f.capture.messages("CLEANUP"),
                  ::testing::Contains(::testing::StartsWith(
                      "Deleting expired resumable upload: resumable_0102...0f10.part (Token: toke...6789, Age: ")));
      // The token is free again.
      f.protection.rateLimiter.table().lock()->clear();
      EXPECT_EQ(f.upload(kTusToken, one).first, 200);
    }
  }
}

TEST(TusFlow, DeleteTerminatesTheUploadAndFreesItsToken) {
  EndpointFixture f;
  TusDriver tus(f);
  const std::string id = TusDriver::idOf(tus.create(kTusToken, 100));
  ASSERT_EQ(tus.patch(id, 0, f.payload("ten.bin", 10)).status, 204);
  const TusAnswer a = tus.send("DELETE", "/upload/tus/" + id);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.header("tus-resumable"), "1.0.0");
  EXPECT_FALSE(std::filesystem::exists(f.paths.uploads / ("resumable_" + id + ".part")));
  for (const char* method : {"HEAD", "DELETE"}) EXPECT_EQ(tus.send(method, "/upload/tus/" + id).status, 404);
  EXPECT_EQ(tus.patch(id, 10, f.payload("ten.bin", 10)).status, 404);
  EXPECT_THAT(f.capture.messages("DELETE"),
              ElementsAre("Resumable upload 0102...0f10 terminated (Token: toke...6789, 10 B of 100 B received) by "
                          "127.0.0.1"));
  f.protection.rateLimiter.table().lock()->clear();
  EXPECT_EQ(f.upload(kTusToken, f.payload("a.bin", 5)).first, 200);
}

TEST(TusFlow, AnUploadWhoseBytesAreGoneFromDiskEndsInsteadOfFillingTheGap) {
  for (const bool vanished : {true, false}) {
    SCOPED_TRACE(vanished ? "file removed" : "file cut short");
    EndpointFixture f;
    TusDriver tus(f);
    const std::string id = TusDriver::idOf(tus.create(kTusToken, 100));
    ASSERT_EQ(tus.patch(id, 0, f.payload("ten.bin", 10)).status, 204);
    const auto partial = f.paths.uploads / ("resumable_" + id + ".part");
    if (vanished) std::filesystem::remove(partial);
    else std::filesystem::resize_file(partial, 4);
    EXPECT_EQ(tus.patch(id, 10, f.payload("ten.bin", 10)).status, 404);
    EXPECT_EQ(tus.send("HEAD", "/upload/tus/" + id).status, 404);
    EXPECT_FALSE(std::filesystem::exists(partial));
    ASSERT_EQ(f.capture.messages("UPLOAD-ERR").size(), 1u);
    EXPECT_THAT(f.capture.messages("UPLOAD-ERR")[0], ::testing::StartsWith("Could not open resumable upload 0102...0f10: "));
    EXPECT_THAT(f.capture.messages("UPLOAD-ERR")[0], ::testing::Not(HasSubstr(id)));
    f.protection.rateLimiter.table().lock()->clear();
    EXPECT_EQ(f.upload(kTusToken, f.payload("a.bin", 5)).first, 200);  // the token is free
  }
}

TEST(TusFlow, ACompletionWhoseRecordIsNotSavedIsAServerErrorAndLeavesNothing) {
  EndpointFixture f;
  TusDriver tus(f);
  const std::string id = TusDriver::idOf(tus.create(kTusToken, 10));
  f.dbFiles.fault = [](FaultySnapshotFiles::Call call) {
    return call == FaultySnapshotFiles::Call::SyncJournal ? EIO : 0;
  };
  const TusAnswer a = tus.patch(id, 0, f.payload("ten.bin", 10));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Server error saving file.\n");
  EXPECT_THAT(f.capture.messages("UPLOAD-ERR"),
              ElementsAre(MatchesRegex("Could not record transfer_[0-9a-f]{12}_[0-9]+\\.enc \\(Token: "
                                       "toke\\.\\.\\.6789\\): .*Input/output error")));
  EXPECT_TRUE(f.storedFiles().empty());
  EXPECT_EQ(f.db.table().lock()->count(kTusToken), 0u);
  EXPECT_EQ(tus.send("HEAD", "/upload/tus/" + id).status, 404);
}

TEST(TusFlow, ABannedAddressIsRefusedEvenForItsOwnUpload) {
  EndpointFixture f;
  TusDriver tus(f);
  // The client behind the loopback proxy, so that the ban falls on the request rather than the connection.
  const std::string client = "X-Forwarded-For: 192.0.2.7";
  const std::string id = TusDriver::idOf(tus.create(kTusToken, 10, {client}));
  f.protection.bans.banIP("192.0.2.7", protection::kBanManual, "Manually blocked", 1h);
  for (const char* method : {"HEAD", "DELETE"}) EXPECT_EQ(tus.send(method, "/upload/tus/" + id, {client}).status, 429);
  EXPECT_EQ(tus.send("PATCH", "/upload/tus/" + id,
                     {client, "Content-Type: application/offset+octet-stream", "Upload-Offset: 0"},
                     f.payload("ten.bin", 10))
                .status,
            429);
  EXPECT_EQ(tus.create("another-token", 10, {client}).status, 429);
  EXPECT_EQ(tus.send("HEAD", "/upload/tus/" + id).header("upload-offset"), "0");  // another address
}

TEST(TusFlow, ASecondAppendWhileOneRunsIsLockedAndTheFirstStillCounts) {
  EndpointFixture f;
  TusDriver tus(f);
  const std::string id = TusDriver::idOf(tus.create(kTusToken, 100));
  RawConnection first = beginPatch(f.port(), id, 0, 40, std::string(15, 'a'));
  const auto ten = f.payload("ten.bin", 10);
  // The first append holds the upload once it is reading its body: a second one is refused meanwhile.
  // Waited for with an offset that could never be taken, so that no append slips in before the first.
  ASSERT_TRUE(f.eventually([&] { return tus.patch(id, 99, ten).status == 423; }));
  const TusAnswer second = tus.patch(id, 0, ten);
  EXPECT_EQ(second.status, 423);
  EXPECT_EQ(second.header("tus-resumable"), "1.0.0");
  EXPECT_EQ(tus.send("DELETE", "/upload/tus/" + id).status, 423);
  first.send(std::string(25, 'b'));
  EXPECT_THAT(first.read(5s, "\r\n\r\n").data, HasSubstr("Upload-Offset: 40\r\n"));
  EXPECT_EQ(tus.send("HEAD", "/upload/tus/" + id).header("upload-offset"), "40");
}

TEST(TusFlow, APatchThatBreaksOffKeepsWhatArrived) {
  EndpointFixture f;
  TusDriver tus(f);
  const auto probe = f.payload("x.bin", 1);
  const std::string id = TusDriver::idOf(tus.create(kTusToken, 100));
  // The connection breaks once the append holds the upload.
  std::optional<RawConnection> conn = beginPatch(f.port(), id, 0, 60, std::string(33, 'a'));
  ASSERT_TRUE(f.eventually([&] { return tus.patch(id, 99, probe).status == 423; }));
  conn.reset();
  ASSERT_TRUE(f.eventually([&] { return tus.send("HEAD", "/upload/tus/" + id).header("upload-offset") == "33"; }));
  EXPECT_EQ(std::filesystem::file_size(f.paths.uploads / ("resumable_" + id + ".part")), 33u);
  EXPECT_EQ(tus.patch(id, 33, f.payload("rest.bin", 67)).status, 204);
  EXPECT_EQ(f.request({f.url("/download?token=" + kTusToken)}).second,
            std::string(33, 'a') + readFile(f.dir / "rest.bin"));
}

TEST(TusFlow, AnAppendWhoseUploadIsEndedWhileItsBytesArriveIsNotFoundAndCompletesNothing) {
  EndpointFixture f;
  TusDriver tus(f);
  const std::string id = TusDriver::idOf(tus.create(kTusToken, 40));
  RawConnection conn = beginPatch(f.port(), id, 0, 40, std::string(15, 'a'));
  ASSERT_TRUE(f.eventually([&] { return tus.patch(id, 99, f.payload("x.bin", 1)).status == 423; }));
  // As the console's delete-all ends it: the state first, then the partial file.
  ASSERT_TRUE(f.resumable.remove(id));
  std::filesystem::remove(f.paths.uploads / ("resumable_" + id + ".part"));
  conn.send(std::string(25, 'b'));
  EXPECT_THAT(conn.read(5s, "Upload not found.\n").data, ::testing::StartsWith("HTTP/1.1 404 "));
  EXPECT_EQ(f.db.table().lock()->count(kTusToken), 0u);
  EXPECT_TRUE(f.storedFiles().empty());
  EXPECT_THAT(f.capture.messages("UPLOAD-ERR"),
              ElementsAre("Resumable upload " + maskToken(id) + " ended while its bytes arrived"));
}

}  // namespace
}  // namespace qs::testing
