// HTTP/2 over TLS against the real server: the same endpoints and answers as over HTTP/1.1, many streams on
// one connection, early answers, refused headers, reset streams, memory under a large upload and the GOAWAY of
// a shutdown.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/eventually.h"
#include "support/h2_client.h"
#include "support/http_date.h"
#include "tls_fixture.h"

namespace qs::testing {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kBoundary = "qs-h2-boundary";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

std::string formHead(const std::string& token) {
  std::string head;
  if (!token.empty())
    head += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token + "\r\n";
  return head + "--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"p.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n";
}
std::string formTail() { return "\r\n--" + kBoundary + "--\r\n"; }

TlsServerOptions generousRateLimit() {
  return withConfig("{\"rate_limit\": {\"max_requests\": 1000, \"window_seconds\": 60, \"block_duration_minutes\": 1}}\n");
}

// Uploads over HTTP/2 with curl; its answer body.
std::string upload(const TlsServer& s, const std::string& token, const fs::path& file) {
  return s.curl({"--http2", "-F", "token=" + token, "-F", "myFile=@" + file.string(), s.httpsUrl("/upload")}).out;
}

TEST(Http2, UploadAndDownloadRoundTripWithExactAnswers) {
  TlsServer s;
  ASSERT_TRUE(s.ready()) << s.process->output();
  const std::string payload = randomBytes(3'000'001, 1);
  writeFile(s.dir / "payload.bin", payload);

  const auto up = s.curl({"--http2", "-i", "-F", "token=round-trip", "-F", "myFile=@" + (s.dir / "payload.bin").string(),
                          s.httpsUrl("/upload")});
  EXPECT_TRUE(datedNow(up.out)) << up.out;
  EXPECT_EQ(withoutDates(up.out),
            "HTTP/2 200 \r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 19\r\n\r\nUpload successful!\n");

  const auto down = s.curl({"--http2", "-D", (s.dir / "head.txt").string(), "-o", (s.dir / "got.bin").string(),
                            s.httpsUrl("/download?token=round-trip")});
  EXPECT_TRUE(datedNow(readFile(s.dir / "head.txt"))) << readFile(s.dir / "head.txt");
  // The payload's tag comes from its random stored name: only its form is fixed.
  const std::string downHead = std::regex_replace(withoutDates(readFile(s.dir / "head.txt")),
                                                  std::regex("etag: \"[0-9a-f]{32}\""), "etag: \"<tag>\"");
  EXPECT_EQ(downHead,
            "HTTP/2 200 \r\ncontent-type: application/octet-stream\r\n"
            "content-disposition: attachment; filename=\"quillsparrow.enc\"\r\naccept-ranges: bytes\r\n"
            "etag: \"<tag>\"\r\ncontent-length: 3000001\r\n\r\n");
  EXPECT_TRUE(readFile(s.dir / "got.bin") == payload);
  EXPECT_TRUE(eventually([&] { return uploadFiles(s.dir).empty(); }));
  EXPECT_THAT(s.process->output(), HasSubstr("completely delivered (2.86 MB in "));

  // Consumed: the token is gone, as over HTTP/1.1.
  EXPECT_EQ(s.curl({"--http2", "-w", " %{http_code}", s.httpsUrl("/download?token=round-trip")}).out,
            "Invalid or expired download token.\n 404");
}

TEST(Http2, PreviewSendsTheLeadingBytesAndKeepsTheTransfer) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  struct Case {
    std::size_t size;
    std::size_t previewed;
  };
  for (const Case c : {Case{1000, 1000}, Case{200'000, 65'664}}) {
    SCOPED_TRACE(c.size);
    const std::string payload = randomBytes(c.size, 2);
    const std::string token = "preview-" + std::to_string(c.size);
    writeFile(s.dir / "p.bin", payload);
    ASSERT_EQ(upload(s, token, s.dir / "p.bin"), "Upload successful!\n");
    for (int round = 0; round < 2; ++round) {
      const auto r = s.curl({"--http2", "-D", (s.dir / "head.txt").string(), "-o", (s.dir / "got.bin").string(),
                             s.httpsUrl("/download?token=" + token + "&preview=1")});
      EXPECT_THAT(readFile(s.dir / "head.txt"), HasSubstr("content-length: " + std::to_string(c.previewed) + "\r\n"));
      EXPECT_TRUE(readFile(s.dir / "got.bin") == payload.substr(0, c.previewed));
    }
    EXPECT_TRUE(s.curl({"--http2", s.httpsUrl("/download?token=" + token)}).out == payload);
  }
}

TEST(Http2, TenUploadsAndTenDownloadsShareOneConnection) {
  TlsServer s(generousRateLimit());
  ASSERT_TRUE(s.ready());
  const std::string payload = randomBytes(400'000, 3);
  writeFile(s.dir / "form.bin", formHead("") + payload + formTail());
  std::vector<std::string> h2load{"h2load", "-c", "1", "-m", "10", "-n", "10", "-d", (s.dir / "form.bin").string(),
                                  "-H", "content-type: " + kMultipart};
  for (int i = 0; i < 10; ++i) h2load.push_back(s.httpsUrl("/upload?token=many-" + std::to_string(i)));
  const auto up = runCommand(h2load, {}, 60s);
  EXPECT_THAT(up.out, HasSubstr("requests: 10 total, 10 started, 10 done, 10 succeeded, 0 failed"));
  EXPECT_THAT(up.out, HasSubstr("status codes: 10 2xx"));

  std::vector<std::string> curl{"curl", "-sS", "--max-time", "60", "--cacert", TestCertificate::get().cert.string(),
                                "--http2", "--parallel", "--parallel-max", "10", "-w", "%{num_connects} %{http_code}\n"};
  for (int i = 0; i < 10; ++i) {
    curl.push_back(s.httpsUrl("/download?token=many-" + std::to_string(i)));
    curl.push_back("-o");
    curl.push_back((s.dir / ("got-" + std::to_string(i))).string());
  }
  const auto down = runCommand(curl, {}, 60s);
  int connects = 0, ok = 0;
  std::istringstream lines(down.out);
  for (int n, code; lines >> n >> code;) {
    connects += n;
    ok += code == 200;
  }
  EXPECT_EQ(ok, 10) << down.out << down.err;
  EXPECT_EQ(connects, 1) << down.out;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(readFile(s.dir / ("got-" + std::to_string(i))) == payload) << i;
}

TEST(Http2, TransferEndpointRefusalsAreTheSameAsOverHttp11) {
  TlsServer s(generousRateLimit());
  ASSERT_TRUE(s.ready());
  writeFile(s.dir / "p.bin", "payload");
  ASSERT_EQ(upload(s, "taken", s.dir / "p.bin"), "Upload successful!\n");
  const std::string file = "myFile=@" + (s.dir / "p.bin").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"other method on upload", {"-X", "PUT", s.httpsUrl("/upload")}, "405", "Method not allowed. Only POST is accepted.\n"},
      // Without a body: curl 7.88 reports an error for an answer that comes before its body is sent, although the
      // answer is complete (the early answers have a test of their own, with a client of the library).
      {"not a form", {"-X", "POST", s.httpsUrl("/upload")}, "400", "Error processing request.\n"},
      {"no token", {"-F", file, s.httpsUrl("/upload")}, "400", "No token provided.\n"},
      {"no file part", {"-F", "token=fresh", s.httpsUrl("/upload")}, "400", "Error reading uploaded file.\n"},
      {"token held by a live transfer", {"-F", "token=taken", "-F", file, s.httpsUrl("/upload")}, "409",
       "Upload failed. Please try again.\n"},
      {"HEAD on download: the head alone", {"-I", s.httpsUrl("/download?token=taken")}, "405", ""},
      {"download without token", {s.httpsUrl("/download")}, "400", "No token provided.\n"},
      {"unknown token", {s.httpsUrl("/download?token=unknown")}, "404", "Invalid or expired download token.\n"},
      {"unknown path", {s.httpsUrl("/Upload")}, "404", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--http2", "-D", (s.dir / "head.txt").string(), "-o", (s.dir / "body.txt").string(),
                                  "-w", "%{http_code}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = s.curl(args);
    EXPECT_EQ(r.out, c.status) << r.err;
    const std::string head = readFile(s.dir / "head.txt");
    // With -I curl writes the head where the body would go.
    EXPECT_EQ(readFile(s.dir / "body.txt"), c.args.front() == "-I" ? head : c.body);
    EXPECT_THAT(head, HasSubstr("HTTP/2 " + c.status + " \r\n"));
    EXPECT_THAT(head, HasSubstr("content-type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(head, HasSubstr("x-content-type-options: nosniff\r\n"));
    EXPECT_TRUE(datedNow(head)) << head;
  }
  // None of them left a file or an entry behind: only the first upload is stored.
  EXPECT_EQ(uploadFiles(s.dir).size(), 1u);
}

TEST(Http2, AnswersGivenBeforeTheBodyAreFollowedByAResetWithoutError) {
  TlsServer s(withConfig("{\"rate_limit\": {\"max_requests\": 2, \"window_seconds\": 60, \"block_duration_minutes\": 5}}\n"));
  ASSERT_TRUE(s.ready());
  H2Client c(s.httpsPort);
  const H2Client::Fields form{{"content-type", kMultipart}};
  // A declared length over the cap is refused before any of the body is read; the body never comes.
  H2Client::Fields huge = form;
  huge.emplace_back("content-length", "34359738369");
  const auto tooLarge = c.request("POST", "/upload", huge, formHead("big"), true);
  ASSERT_TRUE(c.runUntil([&] { return c.stream(tooLarge).closed; }));
  EXPECT_EQ(c.stream(tooLarge).status, 413);
  EXPECT_EQ(c.stream(tooLarge).body, "Upload rejected: File exceeds the 32 GB limit.\n");
  ASSERT_TRUE(c.stream(tooLarge).reset.has_value());
  EXPECT_EQ(*c.stream(tooLarge).reset, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));

  // The rate limiter's refusal: the second request is admitted, the third refused before its body.
  // A client that waits for "100 Continue" is told to go on only once the limiter has let it in.
  const auto admitted = c.request("POST", "/upload", {{"content-type", kMultipart}, {"expect", "100-continue"}},
                                  formHead("") + "x" + formTail());
  ASSERT_TRUE(c.runUntil([&] { return c.stream(admitted).closed; }));
  EXPECT_EQ(c.stream(admitted).status, 400);
  EXPECT_EQ(c.stream(admitted).interim, std::vector<int>{100});
  const auto limited = c.request("POST", "/upload", {{"content-type", kMultipart}, {"expect", "100-continue"}},
                                 std::string(), true);
  ASSERT_TRUE(c.runUntil([&] { return c.stream(limited).closed; }));
  EXPECT_EQ(c.stream(limited).status, 429);
  EXPECT_THAT(c.stream(limited).body, HasSubstr("Rate limit reached"));
  EXPECT_EQ(c.stream(limited).reset.value_or(99), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(c.stream(limited).interim.empty());

  // The connection goes on.
  const auto version = c.request("GET", "/version");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(version).ended; }));
  EXPECT_EQ(c.stream(version).body, kVersionDocument);
  EXPECT_TRUE(uploadFiles(s.dir).empty());
}

TEST(Http2, RequestTrailersAreIgnored) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  H2Client c(s.httpsPort);
  const std::string payload = randomBytes(50'000, 8);
  const auto id = c.request("POST", "/upload", {{"content-type", kMultipart}},
                            formHead("with-trailers") + payload + formTail(), false,
                            {{"x-checksum", "ignored"}, {"token", "not-the-token"}});
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).status, 200);
  EXPECT_EQ(c.stream(id).body, "Upload successful!\n");
  EXPECT_TRUE(s.curl({"--http2", s.httpsUrl("/download?token=with-trailers")}).out == payload);
}

TEST(Http2, HeaderListOverTheLimitGets431AndTheConnectionGoesOn) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  H2Client c(s.httpsPort);
  // 400 copies of one 3 KB field: a few bytes each on the wire once compressed, over 1 MiB as a header list.
  H2Client::Fields big;
  for (int i = 0; i < 400; ++i) big.emplace_back("x-filler", std::string(3000, 'f'));
  const auto refused = c.request("GET", "/version", big);
  ASSERT_TRUE(c.runUntil([&] { return c.stream(refused).closed; }));
  EXPECT_EQ(c.stream(refused).status, 431);
  EXPECT_TRUE(isDateOfNow(c.stream(refused).header("date"))) << c.stream(refused).header("date");
  // Just under the limit is served.
  big.resize(300);
  const auto served = c.request("GET", "/version", big);
  ASSERT_TRUE(c.runUntil([&] { return c.stream(served).closed; }));
  EXPECT_EQ(c.stream(served).status, 200);
  EXPECT_EQ(c.stream(served).body, kVersionDocument);
}

TEST(Http2, BodyLongerThanItsDeclaredLengthEndsTheStreamAndLeavesNothing) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  H2Client c(s.httpsPort);
  const std::string body = formHead("too-long") + randomBytes(100'000, 7) + formTail();
  const auto id = c.request("POST", "/upload",
                            {{"content-type", kMultipart}, {"content-length", std::to_string(body.size() - 10)}}, body);
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).closed; }));
  EXPECT_EQ(c.stream(id).reset.value_or(0), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  const auto version = c.request("GET", "/version");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(version).ended; }));
  EXPECT_EQ(c.stream(version).body, kVersionDocument);
  EXPECT_TRUE(eventually([&] { return uploadFiles(s.dir).empty(); }));
  EXPECT_THAT(s.process->output(), Not(HasSubstr("SUCCESS")));
}

TEST(Http2, StreamResetMidUploadLeavesNoFileAndNoEntry) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  H2Client c(s.httpsPort);
  const auto id = c.request("POST", "/upload", {{"content-type", kMultipart}},
                            formHead("reset-me") + randomBytes(300'000, 4), true);
  // The payload is being written when the client gives up on the stream.
  ASSERT_TRUE(c.runUntil([&] {
    const auto names = uploadFiles(s.dir);
    return names.size() == 1 && fs::file_size(s.dir / "uploads" / names[0]) >= 256 * 1024;
  }));
  c.reset(id);
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).closed; }));
  EXPECT_TRUE(eventually([&] { return uploadFiles(s.dir).empty(); }));
  EXPECT_EQ(c.stream(id).status, 0);

  // The connection carries on, and the token was never stored.
  const auto version = c.request("GET", "/version");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(version).ended; }));
  EXPECT_EQ(c.stream(version).body, kVersionDocument);
  s.process->signal(SIGTERM);
  ASSERT_EQ(s.process->waitExit(), 0);
  EXPECT_EQ(readFile(s.dir / "database.json"), "{}");
  EXPECT_THAT(s.process->output(), Not(HasSubstr("SUCCESS")));
}

TEST(Http2, AnUploadWhoseBodyStandsStillEndsItsStreamOnlyAndLeavesNoFile) {
  TlsServerOptions o;
  o.env["QS_TRANSFER_IDLE_TIMEOUT"] = "2";
  TlsServer s(o);
  ASSERT_TRUE(s.ready());
  H2Client c(s.httpsPort);
  const auto id = c.request("POST", "/upload", {{"content-type", kMultipart}},
                            formHead("idle") + randomBytes(5000, 5), true);
  ASSERT_TRUE(c.runUntil([&] { return uploadFiles(s.dir).size() == 1; }));
  // Nothing more comes: the stream is cut well inside the 4-hour request deadline, the connection stays.
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).closed; }, std::chrono::seconds(15)));
  EXPECT_TRUE(eventually([&] { return uploadFiles(s.dir).empty(); }));
  const auto version = c.request("GET", "/version");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(version).ended; }));
  EXPECT_EQ(c.stream(version).body, kVersionDocument);
}

// A window of QS_TRANSFER_IDLE_TIMEOUT in which fewer than QS_TRANSFER_MIN_BYTES moved ends the stream alone: a
// sender that trickles a byte every quarter second, and a reader that grants a few bytes as often. The upload
// leaves no file, the download keeps its transfer, and the connection goes on.
TEST(Http2, StreamsThatTrickleEndAsIfTheyStoodStill) {
  TlsServerOptions o;
  o.env["QS_TRANSFER_IDLE_TIMEOUT"] = "2";
  TlsServer s(o);
  ASSERT_TRUE(s.ready());
  const std::string payload = randomBytes(2'000'000, 7);
  writeFile(s.dir / "p.bin", payload);
  ASSERT_EQ(upload(s, "trickle-reader", s.dir / "p.bin"), "Upload successful!\n");

  {
    H2Client c(s.httpsPort);
    const auto id = c.request("POST", "/upload", {{"content-type", kMultipart}},
                              formHead("trickle") + randomBytes(5000, 8), true);
    ASSERT_TRUE(c.runUntil([&] { return uploadFiles(s.dir).size() == 2; }));
    for (int i = 0; i < 60 && !c.stream(id).closed; ++i) {
      c.sendMore(id, "x", false);
      c.runUntil([&] { return c.stream(id).closed; }, 250ms);
    }
    EXPECT_TRUE(c.stream(id).closed);
    EXPECT_TRUE(eventually([&] { return uploadFiles(s.dir).size() == 1; }));
    const auto version = c.request("GET", "/version");
    ASSERT_TRUE(c.runUntil([&] { return c.stream(version).ended; }));
    EXPECT_EQ(c.stream(version).body, kVersionDocument);
  }
  {
    H2Client c(s.httpsPort, /*creditAll=*/false);
    const auto id = c.request("GET", "/download?token=trickle-reader");
    ASSERT_TRUE(c.runUntil([&] { return c.stream(id).body.size() >= 60'000; }));
    for (int i = 0; i < 60 && !c.stream(id).closed; ++i) {
      c.grant(id, 64);
      c.runUntil([&] { return c.stream(id).closed; }, 250ms);
    }
    EXPECT_TRUE(c.stream(id).closed);
    EXPECT_FALSE(c.stream(id).ended);
  }
  ASSERT_TRUE(waitForOutputAfter(*s.process, 0, "Download canceled or incomplete for"));
  EXPECT_TRUE(s.curl({"--http2", s.httpsUrl("/download?token=trickle-reader")}).out == payload);
}

TEST(Http2, ConnectionCutMidDownloadKeepsTheToken) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  const std::string payload = randomBytes(2'000'000, 5);
  writeFile(s.dir / "p.bin", payload);
  ASSERT_EQ(upload(s, "keep-me", s.dir / "p.bin"), "Upload successful!\n");
  {
    // Credits nothing, so the server has sent at most its first window when the connection goes.
    H2Client c(s.httpsPort, /*creditAll=*/false);
    const auto id = c.request("GET", "/download?token=keep-me");
    ASSERT_TRUE(c.runUntil([&] { return c.stream(id).body.size() >= 60'000; }));
  }
  ASSERT_TRUE(waitForOutputAfter(*s.process, 0, "Download canceled or incomplete for"));
  EXPECT_TRUE(s.curl({"--http2", s.httpsUrl("/download?token=keep-me")}).out == payload);
}

TEST(Http2, LargeUploadAndDownloadKeepTheServerMemoryBounded) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  // What the server holds before any transfer (its threads, one per core, among it) is not the transfers'.
  const long startKb = statusKb(s.process->pid(), "VmRSS");
  ASSERT_GT(startKb, 0);
  const fs::path big = s.dir / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    f.seekp((256 << 20) - 1);
    f.put('z');
  }
  const auto r = runCommand({"curl", "-sS", "--max-time", "300", "--cacert", TestCertificate::get().cert.string(),
                             "--http2", "-w", " %{http_version}", "-F", "token=big", "-F", "myFile=@" + big.string(),
                             s.httpsUrl("/upload")},
                            {}, 300s);
  EXPECT_EQ(r.out, "Upload successful!\n 2") << r.err;
  const auto names = uploadFiles(s.dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(fs::file_size(s.dir / "uploads" / names[0]), 256u << 20);
  const auto down = runCommand({"curl", "-sS", "--max-time", "300", "--cacert", TestCertificate::get().cert.string(),
                                "--http2", "-o", "/dev/null", "-w", "%{size_download} %{http_version}",
                                s.httpsUrl("/download?token=big")},
                               {}, 300s);
  EXPECT_EQ(down.out, std::to_string(256u << 20) + " 2") << down.err;
  const long peakKb = statusKb(s.process->pid(), "VmHWM");
  ASSERT_GT(peakKb, 0);
  RecordProperty("server_peak_rss_kb", std::to_string(peakKb));
  RecordProperty("server_start_rss_kb", std::to_string(startKb));
#ifdef NDEBUG
  // The payload passes through a window of a few MiB each way, on one connection thread and the disk pool.
  EXPECT_LT(peakKb - startKb, 40 * 1024);
#endif
}

TEST(Http2, ShutdownSendsGoawayAndARunningDownloadFinishes) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  const std::string payload = randomBytes(8'000'000, 6);
  writeFile(s.dir / "p.bin", payload);
  ASSERT_EQ(upload(s, "in-flight", s.dir / "p.bin"), "Upload successful!\n");

  H2Client c(s.httpsPort, /*creditAll=*/false);
  const auto id = c.request("GET", "/download?token=in-flight");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).status == 200; }));
  const auto offset = s.process->output().size();
  s.process->signal(SIGTERM);
  // The notice, then the last stream taken, while the download waits for the client's window.
  ASSERT_TRUE(c.runUntil([&] { return c.goaways().size() >= 2; }, 4s));
  EXPECT_EQ(c.goaways()[0].lastStreamId, 0x7fffffff);
  EXPECT_EQ(c.goaways()[1].lastStreamId, id);
  EXPECT_EQ(c.goaways()[1].code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_FALSE(c.stream(id).ended);
  c.creditAll();
  ASSERT_TRUE(c.runUntil([&] { return c.stream(id).ended; }, 4s));
  EXPECT_TRUE(c.stream(id).body == payload);
  ASSERT_EQ(s.process->waitExit(), 0);
  const std::string out = s.process->output().substr(offset);
  EXPECT_THAT(out, HasSubstr("completely delivered"));
  EXPECT_THAT(out, Not(HasSubstr("Error while shutting down server listener")));
}

}  // namespace
}  // namespace qs::testing
