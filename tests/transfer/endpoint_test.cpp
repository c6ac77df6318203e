#include "endpoint_fixture.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace qs::testing {
namespace {

const std::string kToken = "token-0123456789";

TEST(Upload, StoresThePayloadAndDownloadDeliversItOnce) {
  EndpointFixture f;
  const auto file = f.payload("payload.bin", 300'000);
  EXPECT_EQ(f.upload(kToken, file), std::pair(200, std::string("Upload successful!\n")));

  const auto stored = f.storedFiles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0], ::testing::MatchesRegex("transfer_[0-9a-f]{12}_[0-9]+\\.enc"));
  {
    auto table = f.db.table().lock();
    ASSERT_EQ(table->count(kToken), 1u);
    EXPECT_EQ(table->at(kToken).DiskFilename, stored[0]);
    EXPECT_EQ(table->at(kToken).FileSize, 300'000);
    EXPECT_EQ(table->at(kToken).RemoteIP, "127.0.0.1");
  }
  ASSERT_TRUE(f.db.rewriteFromJournal());  // database.json takes the journal's changes
  EXPECT_THAT(readFile(f.paths.database), HasSubstr("\"" + kToken + "\": {"));
  EXPECT_THAT(f.capture.messages("UPLOAD"),
              ElementsAre("New request from 127.0.0.1",
                          "SUCCESS: " + stored[0] + " saved (292.97 KB in 0s, Token: toke...6789) from 127.0.0.1"));

  const auto out = f.dir / "out.bin";
  const auto r = f.curl({"-D", "-", "-o", out.string(), f.url("/download?token=" + kToken)});
  EXPECT_THAT(r.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(r.out, HasSubstr("Content-Type: application/octet-stream\r\n"));
  EXPECT_THAT(r.out, HasSubstr("Content-Length: 300000\r\n"));
  EXPECT_THAT(r.out, HasSubstr("Content-Disposition: attachment; filename=\"quillsparrow.enc\"\r\n"));
  EXPECT_EQ(readFile(out), readFile(file));

  ASSERT_TRUE(f.transferGone(kToken));
  // The removal and the save run on the blocking pool after the last byte went out.
  EXPECT_TRUE(f.eventually(
      [&] { return f.storedFiles().empty() && f.db.rewriteFromJournal() && readFile(f.paths.database) == "{}"; }));
  EXPECT_THAT(f.capture.messages("DOWNLOAD"),
              ElementsAre("Download request from 127.0.0.1 for token toke...6789",
                          "Starting transfer of " + stored[0] + " (292.97 KB) to 127.0.0.1...",
                          "SUCCESS: " + stored[0] + " completely delivered (292.97 KB in 0s) to 127.0.0.1"));
  EXPECT_THAT(f.capture.messages("DELETE"),
              ElementsAre("Download completed successfully: Deleted file " + stored[0] +
                          " and token toke...6789 from server"));

  EXPECT_EQ(f.request({f.url("/download?token=" + kToken)}),
            std::pair(404, std::string("Invalid or expired download token.\n")));
}

TEST(Upload, EmptyPayloadIsStoredAndDeliveredAsZeroBytes) {
  EndpointFixture f;
  EXPECT_EQ(f.upload(kToken, f.payload("empty.bin", 0)).first, 200);
  EXPECT_EQ(f.db.table().lock()->at(kToken).FileSize, 0);
  EXPECT_EQ(f.request({f.url("/download?token=" + kToken)}), std::pair(200, std::string()));
  EXPECT_TRUE(f.transferGone(kToken));
}

TEST(Download, PreviewSendsTheLeadingBytesAndKeepsTheTransfer) {
  struct Case {
    std::size_t size;
    std::size_t expected;
  };
  for (const Case c : {Case{1000, 1000}, Case{200'000, 65'664}}) {
    SCOPED_TRACE(c.size);
    EndpointFixture f;
    const auto file = f.payload("p.bin", c.size);
    ASSERT_EQ(f.upload(kToken, file).first, 200);
    const auto out = f.dir / "preview.bin";
    const auto r = f.curl({"-D", "-", "-o", out.string(), f.url("/download?token=" + kToken + "&preview=1")});
    EXPECT_THAT(r.out, HasSubstr("Content-Length: " + std::to_string(c.expected) + "\r\n"));
    EXPECT_EQ(readFile(out), readFile(file).substr(0, c.expected));
    EXPECT_EQ(f.db.table().lock()->count(kToken), 1u);
    ASSERT_EQ(f.capture.messages("PREVIEW").size(), 2u);
    EXPECT_THAT(f.capture.messages("PREVIEW")[1], StartsWith("Preview header delivered for transfer_"));
    EXPECT_THAT(f.capture.messages("PREVIEW")[1], HasSubstr("(file retained)"));
    // A preview value other than "1" is a full download.
    EXPECT_EQ(f.request({f.url("/download?token=" + kToken + "&preview=true")}).first, 200);
    EXPECT_TRUE(f.transferGone(kToken));
  }
}

TEST(Upload, TokenHeldByALiveTransferIsRefusedUntilItExpires) {
  EndpointFixture f;
  ASSERT_EQ(f.upload(kToken, f.payload("a.bin", 10)).first, 200);
  const auto first = f.storedFiles();
  EXPECT_EQ(f.upload(kToken, f.payload("b.bin", 20)), std::pair(409, std::string("Upload failed. Please try again.\n")));
  EXPECT_THAT(f.capture.messages("UPLOAD-WARN"),
              ElementsAre("Conflict: Token toke...6789 already exists for " + first[0] + " (from 127.0.0.1)"));
  EXPECT_EQ(f.storedFiles(), first);  // the refused payload left nothing behind

  f.clock.advance(24h + 1s);
  f.protection.rateLimiter.table().lock()->clear();
  ASSERT_EQ(f.upload(kToken, f.payload("c.bin", 30)).first, 200);
  const auto now = f.storedFiles();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
  EXPECT_EQ(f.db.table().lock()->at(kToken).FileSize, 30);
}

TEST(Upload, TokenComesFromTheQueryFirstThenTheFormThenThePassphrase) {
  EndpointFixture f;
  const auto file = f.payload("a.bin", 5);
  ASSERT_EQ(f.request({"-F", "token=formtoken", "-F", "myFile=@" + file.string(), f.url("/upload?token=querytoken")}).first, 200);
  ASSERT_EQ(f.request({"-F", "token=  ", "-F", "passphrase= secret phrase ", "-F", "myFile=@" + file.string(),
                       f.url("/upload")}).first, 200);
  f.clock.advance(61s);
  ASSERT_EQ(f.request({"-F", "passphrase=formphrase", "-F", "myFile=@" + file.string(), f.url("/upload?passphrase=qp")}).first, 200);
  auto table = f.db.table().lock();
  EXPECT_EQ(table->count("querytoken"), 1u);
  EXPECT_EQ(table->count("formtoken"), 0u);
  EXPECT_EQ(table->count("secret phrase"), 1u);
  EXPECT_EQ(table->count("qp"), 1u);
}

TEST(Upload, RefusalsCarryTheirStatusBodyAndLogLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the URL is appended
    int status;
    std::string body;
    std::string tag;
    std::string logLine;  // empty: no line under tag
  };
  const std::string file = "myFile=@/etc/hostname";
  const Case cases[] = {
      {"GET is the readiness probe", {}, 200, "quillSparrow Server Ready (OK)", "UPLOAD-ERR", ""},
      {"PUT", {"-X", "PUT"}, 405, "Method not allowed. Only POST is accepted.\n", "UPLOAD-ERR",
       "Invalid method PUT from 127.0.0.1 (only POST accepted)"},
      {"lower-case post", {"-X", "post"}, 405, "Method not allowed. Only POST is accepted.\n", "UPLOAD-ERR",
       "Invalid method post from 127.0.0.1 (only POST accepted)"},
      {"not multipart", {"--data", "token=x"}, 400, "Error processing request.\n", "UPLOAD-ERR",
       "Error parsing multipart form: request Content-Type isn't multipart/form-data"},
      {"no token", {"-F", file}, 400, "No token provided.\n", "UPLOAD-ERR",
       "Request from 127.0.0.1 rejected: No token provided"},
      {"no myFile part", {"-F", "token=abcdefghij"}, 400, "Error reading uploaded file.\n", "UPLOAD-ERR",
       "Error reading form file 'myFile': http: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointFixture f;
    auto args = c.args;
    args.push_back(f.url("/upload"));
    EXPECT_EQ(f.request(args), std::pair(c.status, c.body));
    if (c.logLine.empty())
      EXPECT_TRUE(f.capture.messages(c.tag).empty());
    else
      EXPECT_THAT(f.capture.messages(c.tag), ElementsAre(c.logLine));
    EXPECT_TRUE(f.storedFiles().empty());
  }
}

TEST(Upload, BodyLimitAllowsExactlyTheCapAndRefusesOneByteMore) {
  EndpointFixture f(/*maxBodyBytes=*/4096);
  // A raw body of exactly the cap is read in full (and then fails as a form, which proves it was read).
  const auto atCap = f.payload("cap.bin", 4096);
  EXPECT_EQ(f.request({"-H", "Content-Type: multipart/form-data; boundary=xyz", "--data-binary", "@" + atCap.string(),
                       f.url("/upload")}).first, 400);
  const auto over = f.payload("over.bin", 4097);
  f.clock.advance(61s);
  EXPECT_EQ(f.request({"-H", "Content-Type: multipart/form-data; boundary=xyz", "--data-binary", "@" + over.string(),
                       f.url("/upload")}),
            std::pair(413, std::string("Upload rejected: File exceeds the 32 GB limit.\n")));
  EXPECT_THAT(f.capture.messages("UPLOAD-ERR"),
              ::testing::Contains("Upload from 127.0.0.1 rejected: File exceeds the 32 GB limit"));
  // A chunked body has no declared length and is cut off as it crosses the cap.
  f.clock.advance(61s);
  EXPECT_EQ(f.request({"-H", "Transfer-Encoding: chunked", "-F", "token=abcdefghij", "-F", "myFile=@" + over.string(),
                       f.url("/upload")}).first, 413);
  EXPECT_TRUE(f.storedFiles().empty());
}

TEST(Upload, AvailableSpaceBelowTheFloorIsRefused) {
  EndpointFixture f;
  f.setDisk(100ULL << 30, 209'715'199);
  EXPECT_EQ(f.upload(kToken, f.payload("a.bin", 10)),
            std::pair(507, std::string("Upload rejected: Server storage is full.\n")));
  EXPECT_THAT(f.capture.messages("STORAGE-CRITICAL"),
              ::testing::Contains("Upload from 127.0.0.1 rejected: Disk space running low! Only 200.00 MB available."));
  EXPECT_TRUE(f.storedFiles().empty());
  f.setDisk(100ULL << 30, 209'715'200);
  EXPECT_EQ(f.upload(kToken, f.payload("a.bin", 10)).first, 200);
}

TEST(Upload, FourthRequestInAMinuteIsRateLimited) {
  EndpointFixture f;
  const auto file = f.payload("a.bin", 10);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.upload("token-number-" + std::to_string(i), file).first, 200);
  EXPECT_EQ(f.upload("token-number-4", file),
            std::pair(429, std::string("Rate limit reached: Too many requests. Please wait 5 minutes.\n")));
  EXPECT_THAT(f.capture.messages("RATE-LIMIT"),
              ElementsAre("Upload from 127.0.0.1 rejected: Rate limit reached: Too many requests. Please wait 5 minutes."));
  // A refused upload is answered before its body is read: curl is never told to continue.
  const auto big = f.payload("big.bin", 2 << 20);
  const auto r = f.curl({"-v", "-F", "token=abcdefghijk", "-F", "myFile=@" + big.string(), f.url("/upload")});
  EXPECT_THAT(r.err, HasSubstr("< HTTP/1.1 429"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("100 Continue")));
}

TEST(Upload, LargeUploadIsToldToContinueOnceAdmitted) {
  EndpointFixture f(/*maxBodyBytes=*/8 << 20);
  const auto big = f.payload("big.bin", 3 << 20);
  const auto r = f.curl({"-v", "-F", "token=abcdefghijk", "-F", "myFile=@" + big.string(), f.url("/upload")});
  EXPECT_THAT(r.err, HasSubstr("< HTTP/1.1 100 Continue"));
  EXPECT_THAT(r.out, HasSubstr("Upload successful!"));
  EXPECT_EQ(f.db.table().lock()->at("abcdefghijk").FileSize, 3 << 20);
}

TEST(Download, RefusalsCarryTheirStatusBodyAndLogLine) {
  EndpointFixture f;
  EXPECT_EQ(f.request({"-I", f.url("/download?token=abc")}).first, 405);
  EXPECT_EQ(f.request({"-X", "POST", f.url("/download?token=abc")}),
            std::pair(405, std::string("Method not allowed. Only GET is accepted.\n")));
  EXPECT_EQ(f.request({f.url("/download")}), std::pair(400, std::string("No token provided.\n")));
  EXPECT_THAT(f.capture.messages("DOWN-ERR"), ElementsAre("Invalid method HEAD from 127.0.0.1 (only GET accepted)",
                                                          "Invalid method POST from 127.0.0.1 (only GET accepted)",
                                                          "Request from 127.0.0.1 without token rejected"));
  EXPECT_TRUE(f.protection.bans.tables().lock()->downloadFailures.empty());
  EXPECT_EQ(f.request({f.url("/download?token=unknown-token")}),
            std::pair(404, std::string("Invalid or expired download token.\n")));
  EXPECT_THAT(f.capture.messages("DOWN-WARN"),
              ElementsAre("Token unkn...oken from 127.0.0.1 not found in database (already downloaded or invalid)"));
}

TEST(Download, TenUnknownTokensBanTheAddress) {
  EndpointFixture f;
  // Behind a local proxy, so the ban falls on the client address and not on the proxy's connections.
  const std::vector<std::string> proxied{"-H", "X-Forwarded-For: 203.0.113.50"};
  auto via = [&](std::vector<std::string> args) {
    args.insert(args.begin(), proxied.begin(), proxied.end());
    return args;
  };
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(f.request(via({f.url("/download?token=guess-" + std::to_string(i))})).first, 404);
  EXPECT_THAT(f.capture.messages("FAIL2BAN"),
              ElementsAre("DOWNLOAD PROTECTION TRIGGERED: IP 203.0.113.50 automatically blocked for 5 min! Reason: "
                          "Too many invalid download attempts (10 in 60s)"));
  const std::string notice =
      "IP blocked [Download-Limit (404)]: Too many invalid download attempts (10 in 60s). Please wait 5 min.";
  EXPECT_EQ(f.request(via({"-X", "DELETE", f.url("/download?token=x")})), std::pair(429, notice + "\n"));
  EXPECT_THAT(f.capture.messages("RATE-LIMIT"), ElementsAre("Download from 203.0.113.50 rejected: " + notice));
  // Uploads are refused with the same notice; the readiness probe still answers.
  EXPECT_EQ(f.upload(kToken, f.payload("a.bin", 3), proxied), std::pair(429, notice + "\n"));
  EXPECT_EQ(f.request(via({f.url("/upload")})).first, 200);
  // Other clients of the same proxy are not affected.
  EXPECT_EQ(f.request({f.url("/download?token=guess-x")}).first, 404);
}

TEST(Download, BannedPeerIsClosedAtAcceptWhenBanAndPeerAddressAgree) {
  EndpointFixture f;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(f.request({f.url("/download?token=guess-" + std::to_string(i))}).first, 404);
  EXPECT_EQ(f.request({f.url("/version")}).first, 0);  // the connection is closed before anything is read
}

TEST(Download, PayloadDeletedByHandGivesFileNotFoundOnce) {
  EndpointFixture f;
  ASSERT_EQ(f.upload(kToken, f.payload("a.bin", 10)).first, 200);
  const auto stored = f.storedFiles();
  std::filesystem::remove(f.paths.uploads / stored[0]);
  EXPECT_EQ(f.request({f.url("/download?token=" + kToken)}), std::pair(404, std::string("File not found on server.\n")));
  EXPECT_THAT(f.capture.messages("DOWN-ERR"),
              ElementsAre(StartsWith("File " + stored[0] + " on disk not found: open ")));
  ASSERT_TRUE(f.db.rewriteFromJournal());
  EXPECT_EQ(readFile(f.paths.database), "{}");
  EXPECT_EQ(f.request({f.url("/download?token=" + kToken)}).second, "Invalid or expired download token.\n");
}

TEST(ClientAddress, ForwardingHeadersAreTrustedFromLoopbackPeersOnlyByDefault) {
  struct Case {
    std::string peer;
    std::vector<http::Header> headers;
    std::string expected;
  };
  const Case cases[] = {
      // A proxy appends the address it saw: the element before it is whatever the client sent.
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "10.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}}, "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", " , 10.0.0.1"}}, "10.0.0.1"},
      {"::1", {{"X-Real-IP", " 203.0.113.9 "}}, "203.0.113.9"},
      {"127.0.0.1", {{"X-Forwarded-For", ""}, {"X-Real-IP", "203.0.113.9"}}, "203.0.113.9"},
      {"192.0.2.4", {{"X-Forwarded-For", "203.0.113.7"}}, "192.0.2.4"},
      {"fe80::1", {}, "fe80::1"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.peerHost = c.peer;
    r.headers = c.headers;
    EXPECT_EQ(transfer::getClientIP(r, http::TrustedProxies::loopback()), c.expected) << c.peer;
  }
}

TEST(Upload, ForwardedClientAddressIsRecorded) {
  EndpointFixture f;
  ASSERT_EQ(f.upload(kToken, f.payload("a.bin", 1), {"-H", "X-Forwarded-For: 203.0.113.7"}).first, 200);
  EXPECT_EQ(f.db.table().lock()->at(kToken).RemoteIP, "203.0.113.7");
}

}  // namespace
}  // namespace qs::testing
