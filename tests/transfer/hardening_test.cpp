// Uploads and downloads under hostile input and failing resources: the answer order after the body, the
// refusals answered before its end, the disk floor taken before the payload's first byte, token rules, and
// open failures that are not a vanished file.
#include <sys/resource.h>

#include <csignal>

#include "endpoint_fixture.h"
#include "support/h2_client.h"
#include "support/raw_connection.h"

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace qs::testing {
namespace {

// Sixteen bytes, and the masked form toke...6789 in the log check further down is cut from it: the
// first four and last four characters. A change here must be carried into that pattern.
const std::string kToken = "token-0123456789";
constexpr std::uint64_t kMiB = 1ULL << 20;

// Each case piles up several reasons to refuse and expects the answer of the one that comes first.
// The order pinned is token (400), live transfer (409), missing payload (400), disk space (507),
// creating the target (500). The snapshots then show that the refusal changed neither the stored
// files nor the database.
TEST(UploadOrder, RefusalsAfterTheBodyComeInOneOrderAndLeaveNothing) {
  struct Case {
    const char* name;
    bool noToken = false;
    bool badToken = false;
    bool conflict = false;
    bool noPayload = false;
    bool lowDisk = false;
    bool noUploadDir = false;
    int status;
    std::string body;
  };
  // The rows are positional: the booleans follow the order of the members above, so a flag
  // inserted in the middle of the struct silently shifts the meaning of every row.
  const Case cases[] = {
      {"no token before a full disk and a missing directory", true, false, false, false, true, true, 400,
       "No token provided.\n"},
      {"invalid token before a full disk and a missing directory", false, true, false, false, true, true, 400,
       "Invalid token.\n"},
      {"conflict before a missing payload and a full disk", false, false, true, true, true, false, 409,
       "Upload failed. Please try again.\n"},
      {"missing payload before a full disk", false, false, false, true, true, false, 400,
       "Error reading uploaded file.\n"},
      {"full disk before a target that cannot be created", false, false, false, false, true, true, 507,
       "Upload rejected: Server storage is full.\n"},
      {"target that cannot be created", false, false, false, false, false, true, 500,
       "Server error saving file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointFixture f;
    const auto file = f.payload("p.bin", 100'000);
    // The first transfer is made while the disk and the directory are still in order, and before
    // the snapshots, so that it belongs to the state that must stay unchanged.
    if (c.conflict) {
      ASSERT_EQ(f.upload(kToken, file).first, 200);
    }
    const auto before = f.storedFiles();
    const std::string database = readFile(f.paths.database);
    if (c.lowDisk) f.setDisk(100ULL << 30, 100 * kMiB);
    if (c.noUploadDir) std::filesystem::remove_all(f.paths.uploads);
    std::vector<std::string> args{"-F", c.noPayload ? "other=x" : "myFile=@" + file.string()};
    // The escape %FF adds a byte that never occurs in UTF-8, which turns an otherwise good token
    // into an invalid one.
    args.push_back(f.url(c.noToken ? "/upload" : "/upload?token=" + kToken + (c.badToken ? "%FF" : "")));
    EXPECT_EQ(f.request(args), std::pair(c.status, c.body));
    EXPECT_EQ(f.storedFiles(), before);
    EXPECT_EQ(readFile(f.paths.database), database);
    EXPECT_EQ(f.db.table().lock()->size(), c.conflict ? 1u : 0u);
  }
}

TEST(UploadOrder, TargetThatCannotBeCreatedIsAServerError) {
  EndpointFixture f;
  std::filesystem::remove_all(f.paths.uploads);
  EXPECT_EQ(f.upload(kToken, f.payload("p.bin", 10)), std::pair(500, std::string("Server error saving file.\n")));
  // Only the start of the name can be matched here, because the rest differs from upload to
  // upload; the ending .enc and the system's reason are checked separately.
  const auto target = (f.paths.uploads / "transfer_").lexically_normal().string();
  EXPECT_THAT(f.capture.messages("UPLOAD-ERR"),
              ElementsAre(StartsWith("Could not create target file " + target)));
  EXPECT_THAT(f.capture.messages("UPLOAD-ERR")[0], HasSubstr(".enc: open "));
  EXPECT_THAT(f.capture.messages("UPLOAD-ERR")[0], HasSubstr("No such file or directory"));
}

TEST(UploadOrder, UploadWhoseRecordIsNotSavedIsAServerErrorAndLeavesNothing) {
  EndpointFixture f;
  // Atomic, so the test can flip it while the fault hook reads it from whichever thread is saving.
  std::atomic<bool> failing{false};
  // The hook returns an errno value for the call to fail with, or 0 to let it through. Only the
  // journal's sync fails, so the payload file has already been handled when the upload goes wrong,
  // and other database file calls still work.
  f.dbFiles.fault = [&](FaultySnapshotFiles::Call call) {
    return failing && call == FaultySnapshotFiles::Call::SyncJournal ? EIO : 0;
  };
  // An earlier transfer gives the test something to lose: cleaning up after the failed upload must
  // remove that upload's file alone.
  ASSERT_EQ(f.upload("earlier-token-01", f.payload("a.bin", 10)).first, 200);
  const auto before = f.storedFiles();
  f.capture.clear();

  failing = true;
  EXPECT_EQ(f.upload(kToken, f.payload("p.bin", 1000)), std::pair(500, std::string("Server error saving file.\n")));
  const std::string why = "fdatasync " + transfer::journalBeside(f.paths.database).string() + ": Input/output error";
  const auto errors = f.capture.messages("UPLOAD-ERR");
  ASSERT_EQ(errors.size(), 1u);
  // The token may appear in the log only in its masked form, and the file name is a prefix, twelve
  // hex digits, a number and .enc.
  EXPECT_THAT(errors[0], ::testing::MatchesRegex("Could not record transfer_[0-9a-f]{12}_[0-9]+\\.enc \\(Token: "
                                                 "toke\\.\\.\\.6789\\): .*"));
  EXPECT_THAT(errors[0], ::testing::EndsWith(": " + why));
  EXPECT_THAT(f.capture.messages("DB-ERROR"), Contains("Error writing database journal: " + why));
  // The request's opening line is the sole UPLOAD entry since the capture was cleared, so no
  // success was logged for the failed upload.
  EXPECT_THAT(f.capture.messages("UPLOAD"), ElementsAre("New request from 127.0.0.1"));
  EXPECT_EQ(f.storedFiles(), before);
  EXPECT_EQ(f.db.table().lock()->count(kToken), 0u);
  // The fault is still switched on, but it hits only the journal's sync. Rewriting the database
  // from the journal shows that the failed record did not stay behind there to be picked up later.
  ASSERT_TRUE(f.db.rewriteFromJournal());
  EXPECT_THAT(readFile(f.paths.database), ::testing::Not(HasSubstr(kToken)));

  // The next save that reaches the disk does not bring it back, and the token is free.
  failing = false;
  ASSERT_EQ(f.upload("later-token-0001", f.payload("b.bin", 10)).first, 200);
  ASSERT_TRUE(f.db.rewriteFromJournal());
  EXPECT_THAT(readFile(f.paths.database), ::testing::Not(HasSubstr(kToken)));
  EXPECT_EQ(f.db.table().lock()->count(kToken), 0u);
  // Forgets the uploads counted so far for this address, so that the next answer depends on the
  // token and not on the request rate.
  f.protection.rateLimiter.table().lock()->clear();
  // A leftover record would make this a 409, as for a live transfer, so the 200 shows that the
  // token was really released.
  EXPECT_EQ(f.upload(kToken, f.payload("p.bin", 1000)).first, 200);
  EXPECT_EQ(f.request({f.url("/download?token=" + kToken)}).second, readFile(f.dir / "p.bin"));
}

TEST(UploadOrder, FloorIsMeasuredBeforeThePayloadTakesItsSpace) {
  // 240 MiB free and a drive whose free space shrinks as the payload is written: measured after the
  // payload, only 90 MiB would be left, under the 200 MiB floor.
  EndpointFixture f(/*maxBodyBytes=*/256 * kMiB);
  f.setDiskShrinkingWithUploads(100ULL << 30, 240 * kMiB);
  const auto big = f.payload("big.bin", 150 * kMiB);
  EXPECT_EQ(f.upload(kToken, big).first, 200);
  // The recorded size is that of the payload as sent, whatever the stored file takes up.
  EXPECT_EQ(f.db.table().lock()->at(kToken).FileSize, static_cast<std::int64_t>(150 * kMiB));
  EXPECT_THAT(f.capture.messages("STORAGE-CRITICAL"), ::testing::Not(Contains(StartsWith("Upload from"))));
  std::filesystem::remove(big);

  // The next upload finds 90 MiB: refused, and its part was never written.
  f.clock.advance(11s);
  // A fresh token is used because the first one now has a live transfer, and the conflict would be
  // answered before the full disk.
  EXPECT_EQ(f.upload("another-token-1", f.payload("small.bin", 10)).first, 507);
  EXPECT_EQ(f.storedFiles().size(), 1u);
}

// A form of the tests' own, for clients that send it in pieces.
const std::string kBoundary = "early-answer-boundary";
// Built from kBoundary during dynamic initialization, which runs in order of definition within a
// file, so it must stay below it.
const std::string kFormType = "multipart/form-data; boundary=" + kBoundary;
// The tests pass it both as the server's body cap and as the declared Content-Length, so a body of
// exactly the cap must be let in. The ULL suffix matters: 32 << 30 does not fit a 32-bit int.
constexpr std::uint64_t kWholeCap = 32ULL << 30;  // a declared body of 32 GB is within the cap

// Returns a whole part including its closing line break, so another part or the final boundary can
// follow directly.
std::string formField(const std::string& name, const std::string& value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
// The payload part's head and its first bytes: more than the server's first read of a body.
std::string payloadBegins() {
  // The part is left open with no line break after its 4,096 bytes, so a caller can hold the body
  // there, add more payload, or close it with formEnd().
  return "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"p.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" + std::string(4096, 'p');
}
// The leading line break belongs to the delimiter and not to the payload, so payloadBegins() +
// formEnd() carries a file of exactly 4,096 bytes.
std::string formEnd() { return "\r\n--" + kBoundary + "--\r\n"; }

TEST(UploadOrder, RefusalsCertainAsThePayloadBeginsAreAnsweredWithoutTheRestOfTheBody) {
  // The client declares 32 GB, sends the fields and the payload's first bytes, and waits: an answer comes
  // only if the server gives it before the body ends.
  struct Case {
    const char* name;
    std::string query;   // after /upload
    std::string fields;  // the form's fields before the payload
    bool conflict = false;
    bool lowDisk = false;
    bool noUploadDir = false;
    int status;
    std::string body;
  };
  const std::string token = formField("token", kToken);
  // A token that is blank after trimming gives way to the passphrase: " " with the passphrase
  // kToken meets the live transfer and gets 409, while "" with " " leaves nothing and gets 400. A
  // token in the query is enough even when the form carries another field of that name.
  const Case cases[] = {
      {"full disk", "", token, false, true, false, 507, "Upload rejected: Server storage is full.\n"},
      {"full disk, token in the query", "?token=" + kToken, formField("token", "x"), false, true, false, 507,
       "Upload rejected: Server storage is full.\n"},
      {"live transfer before a full disk", "", token, true, true, false, 409, "Upload failed. Please try again.\n"},
      {"live transfer named by the passphrase", "", formField("token", " ") + formField("passphrase", kToken), true,
       false, false, 409, "Upload failed. Please try again.\n"},
      {"no token before a full disk", "", formField("token", "") + formField("passphrase", " "), false, true, false,
       400, "No token provided.\n"},
      {"invalid token", "", formField("token", "abcdefgh\xFF"), false, false, false, 400, "Invalid token.\n"},
      {"target that cannot be created", "", token, false, false, true, 500, "Server error saving file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointFixture f(kWholeCap);
    if (c.conflict) {
      ASSERT_EQ(f.upload(kToken, f.payload("first.bin", 10)).first, 200);
    }
    const auto before = f.storedFiles();
    // The disk and the directory are spoiled only after the first transfer, which needs both.
    if (c.lowDisk) f.setDisk(100ULL << 30, 100 * kMiB);
    if (c.noUploadDir) std::filesystem::remove_all(f.paths.uploads);
    RawConnection client(f.port());
    client.send("POST /upload" + c.query + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + kFormType +
                "\r\nContent-Length: " + std::to_string(kWholeCap) + "\r\n\r\n" + c.fields + payloadBegins());

    // Ten seconds bounds the wait. The rest of the 32 GB never comes, so a server that held its
    // answer until the end of the body would have sent nothing by then.
    const auto answer = client.read(10s);
    EXPECT_THAT(answer.data, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    // The unread remainder of the body would otherwise be taken for the next request on this
    // connection, so the server has to announce the close and carry it out.
    EXPECT_THAT(answer.data, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(answer.data, ::testing::EndsWith("\r\n\r\n" + c.body));
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(f.storedFiles(), before);  // nor a file still arriving
    EXPECT_EQ(f.db.table().lock()->size(), c.conflict ? 1u : 0u);
    if (c.status == 507) {
      EXPECT_THAT(f.capture.messages("STORAGE-CRITICAL"),
                  Contains("Upload from 127.0.0.1 rejected: Disk space running low! Only 100.00 MB available."));
    }
  }
}

TEST(UploadOrder, APayloadWriteThatFailsOnceTheTokenIsFixedIsAnsweredAtOnce) {
  EndpointFixture f(kWholeCap);
  // Files of this process may grow to 64 KiB for the time of the test: the payload's writes past it fail. The
  // client's whole request fits the socket buffers, so sending it never waits for the server.
  struct FileSizeLimit {
    rlimit saved{};
    void (*handler)(int) = nullptr;
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      // A write past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
      // the write fail with EFBIG, the "File too large" expected in the log.
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = saved;
      // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
      // raise the soft one again without privileges.
      small.rlim_cur = 64 * 1024;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit goes back first and the handler second, so the default action is never in force
    // while the small limit still applies.
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, handler);
    }
  };
  RawConnection client(f.port());
  {
    const FileSizeLimit limit;
    // The payload sent is 4,096 + 131,072 = 135,168 bytes, well past the limit of 65,536. The
    // token comes first, so nothing is left to wait for when the write fails.
    client.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: " + kFormType +
                "\r\nContent-Length: " + std::to_string(kWholeCap) + "\r\n\r\n" + formField("token", kToken) +
                payloadBegins() + std::string(128 * 1024, 'q'));
    const auto answer = client.read(10s);
    EXPECT_THAT(answer.data, StartsWith("HTTP/1.1 500 "));
    EXPECT_THAT(answer.data, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(answer.data, ::testing::EndsWith("\r\n\r\nError saving file.\n"));
    EXPECT_TRUE(answer.closed);
  }
  EXPECT_THAT(f.capture.messages("UPLOAD-ERR"),
              ElementsAre(::testing::AllOf(StartsWith("Error writing file transfer_"), HasSubstr("File too large"))));
  // The bytes written below the limit must not remain as a partial file.
  EXPECT_TRUE(f.storedFiles().empty());
  EXPECT_TRUE(f.db.table().lock()->empty());
}

// A missing or invalid token outranks a full disk, so while the token may still follow the payload
// the server cannot yet choose its answer. The same form is sent in both orders, on a disk with
// 100 MiB free.
TEST(UploadOrder, WithTheTokenAfterThePayloadTheRefusalWaitsForTheWholeBody) {
  struct Case {
    const char* name;
    bool tokenFirst;
    bool early;  // answered as the payload began, and the connection closed
  };
  for (const Case c : {Case{"token after the payload", false, false}, Case{"token before the payload", true, true}}) {
    SCOPED_TRACE(c.name);
    EndpointFixture f;
    f.setDisk(100ULL << 30, 100 * kMiB);
    const std::string token = formField("token", kToken);
    // In the second order the line break after the payload closes its part, and formField()
    // already ends with one, so the final boundary is written out instead of using formEnd(),
    // which would add another.
    const std::string body =
        c.tokenFirst ? token + payloadBegins() + formEnd() : payloadBegins() + "\r\n" + token + "--" + kBoundary + "--\r\n";
    RawConnection client(f.port());
    client.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: " + kFormType +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string refusal = "Upload rejected: Server storage is full.\n";
    // The expected ending is passed because in one of the cases the connection stays open after
    // the answer, so its close cannot mark the end.
    const auto answer = client.read(10s, refusal);
    EXPECT_THAT(answer.data, StartsWith("HTTP/1.1 507 "));
    EXPECT_THAT(answer.data, ::testing::EndsWith(refusal));
    EXPECT_EQ(answer.data.find("Connection: close") != std::string::npos, c.early);
    // The whole body was read: the connection carries the next request.
    client.send("GET /upload HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto next = client.read(10s, "Ready (OK)");
    // After the early refusal the connection is closed and the second request gets no answer;
    // after the late one it is served as usual.
    EXPECT_EQ(next.data.find("HTTP/1.1 200 OK") != std::string::npos, !c.early);
    EXPECT_TRUE(f.storedFiles().empty());
  }
}

// In HTTP/2 one stream can be given up without the connection. The server sends the complete
// answer, then resets the stream with NO_ERROR, which tells the client to stop sending the body
// without discarding the response.
TEST(UploadOrder, OverHttp2AnEarlyRefusalEndsItsStreamWithAResetWithoutError) {
  EndpointFixture f(kWholeCap, /*tls=*/true);
  f.setDisk(100ULL << 30, 100 * kMiB);
  H2Client client(f.port());
  // With hold set the client leaves its side of the stream open after these bytes, so the stream
  // can close only through the server.
  const auto refused = client.request(
      "POST", "/upload", {{"content-type", kFormType}, {"content-length", std::to_string(kWholeCap)}},
      formField("token", kToken) + payloadBegins(), /*hold=*/true);
  ASSERT_TRUE(client.runUntil([&] { return client.stream(refused).closed; }));
  EXPECT_EQ(client.stream(refused).status, 507);
  EXPECT_EQ(client.stream(refused).body, "Upload rejected: Server storage is full.\n");
  EXPECT_TRUE(client.stream(refused).ended);
  // NO_ERROR is 0, so the fallback of 99 keeps a stream that was never reset from passing as one
  // reset without error.
  EXPECT_EQ(client.stream(refused).reset.value_or(99), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(f.storedFiles().empty());

  // The connection goes on, and an upload with room for it is stored.
  f.setDisk(100ULL << 30, 50ULL << 30);
  const auto stored = client.request("POST", "/upload", {{"content-type", kFormType}},
                                     formField("token", kToken) + payloadBegins() + formEnd());
  ASSERT_TRUE(client.runUntil([&] { return client.stream(stored).closed; }));
  EXPECT_EQ(client.stream(stored).status, 200);
  EXPECT_EQ(f.db.table().lock()->at(kToken).FileSize, 4096);
}

TEST(Tokens, UploadTokensMustBeShortValidTextAndAreTrimmedOfUnicodeSpace) {
  struct Case {
    const char* name;
    std::string query;  // the token as the URL carries it
    int status;
    std::string stored;  // the token under which the transfer is found
  };
  const std::string longest(4096, 'k');
  // The limit of 4,096 bytes applies after trimming: the first token arrives as 2 + 4,096 + 3
  // bytes, with U+00A0 before and U+2003 after, and is accepted. %ED%A0%80 would encode U+D800,
  // which UTF-8 forbids. The last literal is split in two because a hex escape takes in every hex
  // digit after it, and the e of "e-token" is one.
  const Case cases[] = {
      {"4,096 bytes inside no-break spaces", "%C2%A0" + longest + "%E2%80%83", 200, longest},
      {"4,097 bytes", longest + "k", 400, ""},
      {"not UTF-8", "abcdefgh%FF%FE", 400, ""},
      {"a NUL", "abcd%00efgh", 400, ""},
      {"a surrogate half", "abcd%ED%A0%80", 400, ""},
      {"non-ASCII text inside an ideographic space", "%E3%80%80gr%C3%BC%C3%9Fe-token%E3%80%80", 200,
       "gr\xC3\xBC\xC3\x9F" "e-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointFixture f;
    const auto file = f.payload("p.bin", 3);
    const auto r = f.request({"-F", "myFile=@" + file.string(), f.url("/upload?token=" + c.query)});
    EXPECT_EQ(r.first, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.second, "Invalid token.\n");
      EXPECT_THAT(f.capture.messages("UPLOAD-ERR"), ElementsAre("Request from 127.0.0.1 rejected: Invalid token"));
      EXPECT_TRUE(f.storedFiles().empty());
      EXPECT_TRUE(f.db.table().lock()->empty());
      // The same token at the download finds nothing and counts as a failed attempt.
      EXPECT_EQ(f.request({f.url("/download?token=" + c.query)}),
                std::pair(404, std::string("Invalid or expired download token.\n")));
      // Exactly one failure is on record after both requests, so the refused upload added none.
      EXPECT_EQ(f.protection.bans.tables().lock()->downloadFailures.at("127.0.0.1").size(), 1u);
    } else {
      EXPECT_EQ(f.db.table().lock()->count(c.stored), 1u);
      // The download trims its token the same way.
      EXPECT_EQ(f.request({f.url("/download?token=%C2%A0" + c.query + "%20&preview=1")}).second, readFile(file));
    }
  }
}

TEST(Download, OpenFailureOtherThanAVanishedFileKeepsTheTransfer) {
  EndpointFixture f;
  const auto file = f.payload("p.bin", 1000);
  ASSERT_EQ(f.upload(kToken, file).first, 200);
  const auto stored = f.storedFiles();
  const std::string database = readFile(f.paths.database);
  // EMFILE says that the process has run out of descriptors, not that the payload is gone, so the
  // transfer must survive it.
  f.failPayloadOpens(EMFILE);
  // Both the preview and the full download are tried, since the full one removes the transfer once
  // it succeeds.
  for (const std::string query : {"&preview=1", ""}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(f.request({f.url("/download?token=" + kToken + query)}),
              std::pair(503, std::string("Service temporarily unavailable. Please try again.\n")));
  }
  EXPECT_THAT(f.capture.messages("DOWN-ERR"),
              ElementsAre("Could not open file " + stored[0] + ": open " +
                              (f.paths.uploads / stored[0]).lexically_normal().string() + ": Too many open files",
                          "Could not open file " + stored[0] + ": open " +
                              (f.paths.uploads / stored[0]).lexically_normal().string() + ": Too many open files"));
  EXPECT_EQ(f.storedFiles(), stored);
  EXPECT_EQ(readFile(f.paths.database), database);
  // The token was right, so the 503 must not count towards a ban as an unknown token does.
  EXPECT_TRUE(f.protection.bans.tables().lock()->downloadFailures.empty());

  f.failPayloadOpens(0);
  const auto out = f.dir / "out.bin";
  // The body goes to a file, which leaves the status code alone on curl's standard output.
  EXPECT_EQ(f.curl({"-o", out.string(), "-w", "%{http_code}", f.url("/download?token=" + kToken)}).out, "200");
  EXPECT_EQ(readFile(out), readFile(file));
  EXPECT_TRUE(f.transferGone(kToken));
}

TEST(Download, PayloadReplacedByALinkOrDirectoryIsNeitherServedNorDeleted) {
  struct Case {
    const char* name;
    // Puts something else at the payload's path, which the test has emptied beforehand; the second
    // path is a file outside the upload directory for a link to point at.
    std::function<void(const std::filesystem::path& payload, const std::filesystem::path& outside)> replace;
  };
  const Case cases[] = {
      {"symbolic link", [](const auto& p, const auto& outside) { std::filesystem::create_symlink(outside, p); }},
      {"directory", [](const auto& p, const auto&) { std::filesystem::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointFixture f;
    ASSERT_EQ(f.upload(kToken, f.payload("p.bin", 10)).first, 200);
    const auto stored = f.paths.uploads / f.storedFiles()[0];
    const auto outside = f.dir / "secret.txt";
    writeFile(outside, "secret");
    std::filesystem::remove(stored);
    c.replace(stored, outside);
    // The token is valid and something exists at the path, so the answer is the temporary 503 and
    // not the 404 for an unknown token.
    EXPECT_EQ(f.request({f.url("/download?token=" + kToken)}).first, 503);
    EXPECT_EQ(f.db.table().lock()->count(kToken), 1u);
    // symlink_status looks at the entry itself and does not follow a link, so this checks that the
    // replacement is still there, not its target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(stored)));
    // Deleting or writing through the link would have changed this file.
    EXPECT_EQ(readFile(outside), "secret");
  }
}

}  // namespace
}  // namespace qs::testing
