// The resumable endpoint's answers to what a request carries, over HTTP/1.1 with curl.
#include "tus_fixture.h"

namespace qs::testing {
namespace {

TEST(Tus, OptionsAnnouncesTheVersionTheExtensionsAndTheLargestUpload) {
  EndpointFixture f;
  TusDriver tus(f);
  const TusAnswer a = tus.send("OPTIONS", "/upload/tus", {}, std::nullopt, false);
  EXPECT_EQ(a.status, 204);
  expectFields(a, {{"tus-resumable", "1.0.0"}, {"tus-version", "1.0.0"}, {"tus-max-size", "34359738368"}});
  EXPECT_EQ(a.header("tus-extension"), "creation,creation-with-upload,termination,expiration");
}

TEST(Tus, RequestsWithoutTusResumableOneZeroZeroAreRefused) {
  EndpointFixture f;
  TusDriver tus(f);
  const std::string id = TusDriver::idOf(tus.create(kTusToken, 10));
  struct Case {
    const char* method;
    std::string path;
    std::vector<std::string> fields;
  };
  for (const Case& c : {Case{"POST", "/upload/tus", {"Upload-Length: 10"}},
                        Case{"POST", "/upload/tus", {"Upload-Length: 10", "Tus-Resumable: 0.2.2"}},
                        Case{"HEAD", "/upload/tus/" + id, {}},
                        Case{"PATCH", "/upload/tus/" + id, {"Content-Type: application/offset+octet-stream"}},
                        Case{"DELETE", "/upload/tus/" + id, {}}}) {
    SCOPED_TRACE(std::string(c.method) + (c.fields.size() > 1 ? " with another version" : ""));
    const TusAnswer a = tus.send(c.method, c.path, c.fields, std::nullopt, false);
    EXPECT_EQ(a.status, 412);
    EXPECT_EQ(a.header("tus-version"), "1.0.0");
    EXPECT_EQ(a.header("tus-resumable"), "1.0.0");
  }
  EXPECT_EQ(tus.send("HEAD", "/upload/tus/" + id).header("upload-offset"), "0");  // still there
}

TEST(Tus, CreationAnswersWithTheUploadsLocationAndExpiry) {
  EndpointFixture f;
  TusDriver tus(f);
  const TusAnswer a = tus.create(kTusToken, 1000);
  ASSERT_EQ(a.status, 201);
  EXPECT_EQ(a.header("tus-resumable"), "1.0.0");
  EXPECT_THAT(a.header("location"), MatchesRegex("/upload/tus/[0-9a-f]{32}"));
  // The fixture's counting random source: sixteen bytes 01..10 after nothing else drew from it.
  EXPECT_EQ(a.header("location"), "/upload/tus/0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(a.header("upload-expires"), transfer::httpDate(f.clock.wallNow() + 6h));
  const std::string id = TusDriver::idOf(a);
  EXPECT_TRUE(std::filesystem::exists(f.paths.uploads / ("resumable_" + id + ".part")));
  EXPECT_THAT(f.capture.messages("UPLOAD"),
              ElementsAre("New request from 127.0.0.1",
                          "Resumable upload 0102...0f10 created (1000 B, Token: toke...6789) from 127.0.0.1"));
  // The id is never logged whole.
  for (const std::string tag : {"UPLOAD", "UPLOAD-ERR", "UPLOAD-WARN"})
    for (const auto& line : f.capture.messages(tag)) EXPECT_THAT(line, ::testing::Not(HasSubstr(id)));

  const TusAnswer head = tus.send("HEAD", "/upload/tus/" + id);
  EXPECT_EQ(head.status, 200);
  expectFields(head, {{"upload-offset", "0"}, {"upload-length", "1000"}, {"cache-control", "no-store"},
                      {"tus-resumable", "1.0.0"}});
}

TEST(Tus, CreationRefusalsFollowTheUploadEndpointsRules) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    int status;
    const char* body;
  };
  const std::string tooLong(4097, 'x');
  for (const Case& c : {
           Case{"no length", {"Upload-Metadata: " + tokenMetadata(kTusToken)}, 400, "Upload-Length is missing or invalid.\n"},
           Case{"a length that is no number", {"Upload-Length: 12a", "Upload-Metadata: " + tokenMetadata(kTusToken)}, 400,
                "Upload-Length is missing or invalid.\n"},
           Case{"over 32 GiB", {"Upload-Length: 34359738369", "Upload-Metadata: " + tokenMetadata(kTusToken)}, 413,
                "Upload rejected: File exceeds the 32 GB limit.\n"},
           Case{"exactly 32 GiB", {"Upload-Length: 34359738368", "Upload-Metadata: " + tokenMetadata(kTusToken)}, 201, ""},
           Case{"no metadata", {"Upload-Length: 10"}, 400, "No token provided.\n"},
           Case{"no token key", {"Upload-Length: 10", "Upload-Metadata: filename ZmlsZQ=="}, 400, "No token provided.\n"},
           Case{"a token of spaces", {"Upload-Length: 10", "Upload-Metadata: token " + base64("   ")}, 400,
                "No token provided.\n"},
           Case{"a value that is no base64", {"Upload-Length: 10", "Upload-Metadata: token dG9r!!"}, 400,
                "Invalid token.\n"},
           Case{"invalid UTF-8", {"Upload-Length: 10", "Upload-Metadata: token " + base64("tok\xff")}, 400,
                "Invalid token.\n"},
           Case{"over 4096 bytes", {"Upload-Length: 10", "Upload-Metadata: token " + base64(tooLong)}, 400,
                "Invalid token.\n"},
       }) {
    SCOPED_TRACE(c.name);
    EndpointFixture f;
    TusDriver tus(f);
    const TusAnswer a = tus.send("POST", "/upload/tus", c.fields);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("tus-resumable"), "1.0.0");
    std::size_t partials = 0;
    for (const auto& name : f.storedFiles()) partials += name.starts_with("resumable_");
    EXPECT_EQ(partials, c.status == 201 ? 1u : 0u);
  }
}

TEST(Tus, PatchRefusalsLeaveTheOffsetAsItWas) {
  EndpointFixture f;
  TusDriver tus(f);
  const std::string id = TusDriver::idOf(tus.create(kTusToken, 100));
  const auto ten = f.payload("ten.bin", 10);
  ASSERT_EQ(tus.patch(id, 0, ten).status, 204);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> fields;
    int status;
    std::string offsetField;
  };
  for (const Case& c : {
           Case{"wrong content type", "/upload/tus/" + id, {"Content-Type: application/octet-stream", "Upload-Offset: 10"},
                415, ""},
           Case{"offset behind", "/upload/tus/" + id,
                {"Content-Type: application/offset+octet-stream", "Upload-Offset: 0"}, 409, "10"},
           Case{"offset ahead", "/upload/tus/" + id,
                {"Content-Type: application/offset+octet-stream", "Upload-Offset: 20"}, 409, "10"},
           Case{"no offset", "/upload/tus/" + id, {"Content-Type: application/offset+octet-stream"}, 400, ""},
           Case{"unknown id", "/upload/tus/ffffffffffffffffffffffffffffffff",
                {"Content-Type: application/offset+octet-stream", "Upload-Offset: 0"}, 404, ""},
           Case{"not an id", "/upload/tus/0102030405060708090a0b0c0d0e0f1",
                {"Content-Type: application/offset+octet-stream", "Upload-Offset: 0"}, 404, ""},
       }) {
    SCOPED_TRACE(c.name);
    const TusAnswer a = tus.send("PATCH", c.path, c.fields, ten);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("upload-offset"), c.offsetField);
    EXPECT_EQ(a.header("tus-resumable"), "1.0.0");
    EXPECT_EQ(tus.send("HEAD", "/upload/tus/" + id).header("upload-offset"), "10");
  }
  EXPECT_EQ(std::filesystem::file_size(f.paths.uploads / ("resumable_" + id + ".part")), 10u);
}

TEST(Tus, ABodyPastTheUploadsLengthIsRefused) {
  EndpointFixture f;
  TusDriver tus(f);
  const std::string id = TusDriver::idOf(tus.create(kTusToken, 5));
  const TusAnswer a = tus.patch(id, 0, f.payload("six.bin", 6));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(tus.send("HEAD", "/upload/tus/" + id).header("upload-offset"), "0");
}

TEST(Tus, AReservedTokenIsRefusedToEveryOtherUploadAndUnknownToDownloads) {
  EndpointFixture f;
  TusDriver tus(f);
  ASSERT_EQ(tus.create(kTusToken, 100).status, 201);
  const TusAnswer again = tus.create(kTusToken, 100);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "Upload failed. Please try again.\n");
  f.protection.rateLimiter.table().lock()->clear();
  EXPECT_EQ(f.upload(kTusToken, f.payload("a.bin", 10)), std::pair(409, std::string("Upload failed. Please try again.\n")));
  EXPECT_THAT(f.capture.messages("UPLOAD-WARN"),
              ElementsAre("Conflict: Token toke...6789 already exists for resumable_0102...0f10 (from 127.0.0.1)",
                          "Conflict: Token toke...6789 already exists for resumable_0102...0f10 (from 127.0.0.1)"));
  EXPECT_EQ(f.request({f.url("/download?token=" + kTusToken)}),
            std::pair(404, std::string("Invalid or expired download token.\n")));
  // A token a live transfer holds cannot start a resumable upload either.
  f.protection.rateLimiter.table().lock()->clear();
  ASSERT_EQ(f.upload("other-token", f.payload("b.bin", 10)).first, 200);
  EXPECT_EQ(tus.create("other-token", 10).status, 409);
}

TEST(Tus, UploadsInProgressPerAddressAreBounded) {
  EndpointFixture f(1 << 20, false, 2);
  TusDriver tus(f);
  EXPECT_EQ(tus.create("token-a", 10).status, 201);
  EXPECT_EQ(tus.create("token-b", 10).status, 201);
  const TusAnswer third = tus.create("token-c", 10);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "Too many uploads in progress from this address. Please finish or cancel one first.\n");
  // One that ends makes room.
  ASSERT_EQ(tus.send("DELETE", "/upload/tus/0102030405060708090a0b0c0d0e0f10").status, 204);
  EXPECT_EQ(tus.create("token-c", 10).status, 201);
}

TEST(Tus, TheFloorReservesWhatUploadsInProgressStillHaveToSend) {
  EndpointFixture f;
  TusDriver tus(f);
  f.setDisk(100ULL << 30, 300ULL << 20);
  ASSERT_EQ(tus.create("token-a", 150ULL << 20).status, 201);  // 300 MiB free, nothing owed yet
  const TusAnswer full = tus.create("token-b", 1);               // 300 - 150 MiB owed: under the 200 MiB floor
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "Upload rejected: Server storage is full.\n");
  EXPECT_THAT(f.capture.messages("STORAGE-CRITICAL"),
              ElementsAre("Upload from 127.0.0.1 rejected: Disk space running low! Only 150.00 MB available."));
  f.setDisk(100ULL << 30, 350ULL << 20);
  EXPECT_EQ(tus.create("token-b", 1).status, 201);  // exactly the floor left
}

}  // namespace
}  // namespace qs::testing
