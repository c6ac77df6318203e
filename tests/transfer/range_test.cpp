// Ranged downloads: one byte range answered 206 with its Content-Range, every delivery tagged with the stored
// payload's strong ETag, and the transfer consumed only by an answer that delivers the payload's last byte.
#include <openssl/evp.h>

#include <future>
#include <regex>

#include "endpoint_fixture.h"
#include "support/h2_client.h"
#include "support/raw_connection.h"
#include "transfer/byte_range.h"

using namespace std::chrono_literals;

namespace qs::testing {
namespace {

// The expected Content-Range values below spell out 1000 and 999, so they have to change together
// with this size.
constexpr std::size_t kSize = 1000;

// What curl saved of one answer. status stays 0 when no status line was found, which no
// expectation accepts.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  // The value of a header of the answer (name as the server spells it), empty when absent.
  std::string header(const std::string& name) const {
    std::smatch m;
    // The name goes into the pattern as it is, so it must hold no characters special to a regex.
    // The CR LF demanded in front keeps the name from matching inside another header's value or as
    // the tail of a longer name; the first header has the status line's CR LF before it.
    if (!std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return {};
    return m[1];
  }
};

std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // The digest as 32 raw bytes, meant for comparing and not for printing.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// A download with the given extra request headers; with tls, over https with the curl options given.
Answer download(const EndpointFixture& f, const std::string& token, const std::vector<std::string>& headers,
                bool tls = false, const std::vector<std::string>& protocol = {}) {
  // Numbers the output files so that a download never reads what an earlier one left behind. The
  // counter is a plain int, so calls must not overlap; the tests that run a download on another
  // thread start no second one meanwhile.
  static int n = 0;
  const auto headFile = f.dir / ("head" + std::to_string(++n) + ".txt");
  const auto bodyFile = f.dir / ("body" + std::to_string(n) + ".bin");
  std::vector<std::string> args{"-D", headFile.string(), "-o", bodyFile.string()};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  args.insert(args.end(), protocol.begin(), protocol.end());
  const std::string path = "/download?token=" + token;
  if (tls)
    args.insert(args.end(), {"-k", "https://127.0.0.1:" + std::to_string(f.port()) + path});
  else
    args.push_back(f.url(path));
  // curl's own result is not looked at: callers judge by the saved head and body, and a request
  // that got no answer shows as status 0.
  f.curl(args);
  Answer a;
  a.head = readFile(headFile);
  a.body = readFile(bodyFile);
  std::smatch m;
  // The version may be "1.1" or a bare "2", and HTTP/2 lines have no reason phrase, so the pattern
  // stops after the three digits.
  if (std::regex_search(a.head, m, std::regex("^HTTP/[0-9.]+ ([0-9]{3})"))) a.status = std::stoi(m[1]);
  return a;
}

void uploadOver(const EndpointFixture& f, const std::string& token, const std::filesystem::path& file, bool tls) {
  if (!tls) {
    // A failed ASSERT leaves this helper, not the test that called it; the test is marked failed
    // but goes on.
    ASSERT_EQ(f.upload(token, file).first, 200);
    return;
  }
  const auto r = f.curl({"-k", "-F", "token=" + token, "-F", "myFile=@" + file.string(),
                         "https://127.0.0.1:" + std::to_string(f.port()) + "/upload"});
  ASSERT_EQ(r.out, "Upload successful!\n");
}

TEST(RangedDownload, OneRangeIsAnswered206AndOnlyAnAnswerWithTheLastByteConsumes) {
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string contentRange;  // empty: none
    // first and count describe the body actually sent, after clamping: "bytes=990-5000" is cut to
    // 990-999, so 10 bytes from 990.
    std::size_t first, count;  // the bytes of the payload in the body
    bool consumed;
  };
  // A malformed, multiple or unknown-unit range is ignored and the whole payload sent with 200,
  // and so it goes when If-Range does not match. In each row consumed is true exactly when byte
  // 999 is in the body: "bytes=-5000" asks for more than there is and gets all 1000 bytes, but
  // still as a 206.
  const std::vector<Case> cases{
      {{"Range: bytes=0-99"}, 206, "bytes 0-99/1000", 0, 100, false},
      {{"Range: bytes=500-"}, 206, "bytes 500-999/1000", 500, 500, true},
      {{"Range: bytes=-10"}, 206, "bytes 990-999/1000", 990, 10, true},
      {{"Range: bytes=990-5000"}, 206, "bytes 990-999/1000", 990, 10, true},
      {{"Range: bytes=-5000"}, 206, "bytes 0-999/1000", 0, 1000, true},
      {{"Range: bytes=999-999"}, 206, "bytes 999-999/1000", 999, 1, true},
      {{"Range: BYTES = 0-9"}, 200, "", 0, 1000, true},  // whitespace around "=": malformed
      {{"Range: bytes=0-9,20-29"}, 200, "", 0, 1000, true},
      {{"Range: bytes=9-0"}, 200, "", 0, 1000, true},
      {{"Range: bytes=abc"}, 200, "", 0, 1000, true},
      {{"Range: items=0-9"}, 200, "", 0, 1000, true},
      {{"Range: bytes=0-99", "If-Range: \"0123456789abcdef0123456789abcdef\""}, 200, "", 0, 1000, true},
      {{"Range: bytes=0-99", "If-Range: Mon, 04 Jan 2027 08:00:00 GMT"}, 200, "", 0, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[0] + (c.headers.size() > 1 ? " / " + c.headers[1] : ""));
    // A fresh server and upload per row, because most rows consume the transfer.
    EndpointFixture f;
    const auto file = f.payload("p.bin", kSize);
    ASSERT_EQ(f.upload("ranged-token", file).first, 200);
    // Read before the download, since an answer with the last byte takes the stored file away.
    const std::string stored = f.storedFiles().at(0);
    const Answer a = download(f, "ranged-token", c.headers);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_EQ(a.header("Content-Range"), c.contentRange);
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    EXPECT_THAT(a.header("ETag"), ::testing::MatchesRegex("\"[0-9a-f]{32}\""));
    EXPECT_EQ(a.header("Content-Length"), std::to_string(c.count));
    EXPECT_TRUE(a.body == readFile(file).substr(c.first, c.count));
    if (c.consumed) {
      EXPECT_TRUE(f.transferGone("ranged-token"));
    } else {
      // "100 B" fits the one row that keeps the transfer, bytes 0 to 99; another such row with a
      // different length would need this text derived from its count.
      EXPECT_THAT(f.capture.messages("DOWNLOAD"),
                  ::testing::Contains("SUCCESS: " + stored + " " + c.contentRange + " delivered (100 B in 0s) to 127.0.0.1 (file retained)"));
      // A full download afterwards shows that the partial one left the payload intact and
      // available.
      const Answer whole = download(f, "ranged-token", {});
      EXPECT_EQ(whole.status, 200);
      EXPECT_TRUE(whole.body == readFile(file));
    }
  }
}

TEST(RangedDownload, TheTagNamesTheStoredPayloadAndIfRangeWithItKeepsTheRange) {
  EndpointFixture f;
  const auto file = f.payload("p.bin", kSize);
  ASSERT_EQ(f.upload("tagged-token", file).first, 200);
  // One byte from the front is enough to learn the tag, and as it is not the last byte the
  // transfer stays.
  const Answer first = download(f, "tagged-token", {"Range: bytes=0-0"});
  ASSERT_EQ(first.status, 206);
  const std::string tag = first.header("ETag");
  // The tag goes out in a header, so it must not carry this recognisable piece of the token.
  EXPECT_THAT(tag, ::testing::Not(::testing::HasSubstr("tagged")));

  struct Case {
    std::string ifRange;
    int status;
  };
  // A weak tag never matches: the range needs the very bytes.
  for (const Case& c : {Case{tag, 206}, Case{" " + tag + " ", 206}, Case{"W/" + tag, 200}}) {
    SCOPED_TRACE(c.ifRange);
    const Answer a = download(f, "tagged-token", {"Range: bytes=10-19", "If-Range: " + c.ifRange});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("ETag"), tag);
    if (c.status == 206) {
      EXPECT_TRUE(a.body == readFile(file).substr(10, 10));
    }
    if (c.status == 200) {
      ASSERT_TRUE(f.transferGone("tagged-token"));
      ASSERT_EQ(f.upload("tagged-token", file).first, 200);
    }
  }
  // Another upload of the same bytes is another payload: another tag.
  const Answer again = download(f, "tagged-token", {"Range: bytes=0-0"});
  EXPECT_NE(again.header("ETag"), tag);
}

TEST(RangedDownload, AnUnsatisfiableRangeIsAnswered416AndKeepsTheTransfer) {
  // The last byte is 999, so 1000 is the first start out of reach; "-0" asks for the last zero
  // bytes, which names nothing to send.
  for (const char* range : {"bytes=1000-", "bytes=5000-6000", "bytes=-0"}) {
    SCOPED_TRACE(range);
    EndpointFixture f;
    const auto file = f.payload("p.bin", kSize);
    ASSERT_EQ(f.upload("far-token", file).first, 200);
    const Answer a = download(f, "far-token", {std::string("Range: ") + range});
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(a.header("Content-Range"), "bytes */1000");
    EXPECT_EQ(a.body, "Requested range not satisfiable.\n");
    EXPECT_THAT(f.capture.messages("DOWN-WARN"),
                ::testing::Contains("Range of " + f.storedFiles().at(0) + " from 127.0.0.1 not satisfiable (bytes */1000). "
                         "File retained."));
    const Answer whole = download(f, "far-token", {});
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == readFile(file));
  }
}

// A receiver whose connection broke asks for the rest with the byte it got to: the two parts are the payload,
// and the transfer is consumed by the answer that carried its last byte.
TEST(RangedDownload, ADownloadCutAtSixtyPercentIsResumedWithTheRestAndThenConsumed) {
  constexpr std::size_t kPayload = 3'000'000;
  // Multiplied before dividing, so the integer arithmetic is exact: 1,800,000 of 3,000,000 bytes.
  constexpr std::size_t kCut = kPayload * 6 / 10;
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> protocol;
  };
  for (const Case& c : {Case{"HTTP/1.1", false, {}}, Case{"HTTP/1.1 over TLS", true, {"--http1.1"}},
                        Case{"HTTP/2", true, {"--http2"}}}) {
    SCOPED_TRACE(c.name);
    EndpointFixture f(4 << 20, c.tls);
    const auto file = f.payload("p.bin", kPayload);
    uploadOver(f, "resumed-token", file, c.tls);
    const std::string stored = f.storedFiles().at(0);
    std::string got;
    if (!c.tls) {
      // A client that reads 60 % and goes.
      RawConnection cut(f.port());
      cut.send("GET /download?token=resumed-token HTTP/1.1\r\nHost: t\r\n\r\n");
      std::string received = cut.read(10s, "\r\n\r\n").data;
      // What was read so far may already hold some of the body, so the loop counts from the end of
      // the headers and not from the bytes that follow this read.
      const auto bodyAt = received.find("\r\n\r\n") + 4;
      while (received.size() < bodyAt + kCut) {
        const auto more = cut.readSome(10s);
        ASSERT_FALSE(more.closed || more.data.empty());
        received += more.data;
      }
      // The last read can run past the cut; the surplus is dropped so that the resumed range
      // starts at exactly byte 1,800,000.
      got = received.substr(bodyAt, kCut);
      cut.reset();
      // The rest is asked for after the server has logged the broken delivery, so this test does
      // not depend on how a request fares while the earlier one still runs.
      ASSERT_TRUE(f.eventually([&] {
        for (const auto& line : f.capture.messages("DOWN-WARN"))
          if (line.find("canceled or incomplete") != std::string::npos) return true;
        return false;
      }));
    } else {
      // Over TLS the first part is fetched as a range of its own, bytes 0 to 1799999, instead of
      // breaking a connection; it lacks the last byte, so the transfer must survive it.
      const Answer head = download(f, "resumed-token", {"Range: bytes=0-" + std::to_string(kCut - 1)}, true,
                                   c.protocol);
      ASSERT_EQ(head.status, 206);
      got = head.body;
    }
    const Answer rest =
        download(f, "resumed-token", {"Range: bytes=" + std::to_string(got.size()) + "-"}, c.tls, c.protocol);
    EXPECT_EQ(rest.status, 206) << rest.head;
    // Comes to "bytes 1800000-2999999/3000000": the last position is inclusive, hence the - 1,
    // while the total is the full size.
    const std::string span = "bytes " + std::to_string(got.size()) + "-" + std::to_string(kPayload - 1) + "/" +
                             std::to_string(kPayload);
    EXPECT_EQ(rest.header("Content-Range"), span);
    EXPECT_TRUE(sha256(got + rest.body) == sha256(readFile(file)));
    EXPECT_TRUE(f.transferGone("resumed-token"));
    EXPECT_THAT(f.capture.messages("DOWNLOAD"),
                ::testing::Contains(::testing::StartsWith("SUCCESS: " + stored + " " + span + " delivered (")));
    // Polled, because the stored file may go a moment after the client has its last byte.
    EXPECT_TRUE(f.eventually([&] { return f.storedFiles().empty(); }));
  }
}

// Over HTTP/2 a range is a stream like any other answer: its own status, fields and bytes.
TEST(RangedDownload, OverHttp2ARangeIsAnsweredOnItsStream) {
  EndpointFixture f(1 << 20, true);
  const auto file = f.payload("p.bin", kSize);
  uploadOver(f, "h2-range", file, true);
  H2Client client(f.port());
  struct Case {
    const char* range;
    std::string contentRange;
    std::size_t first, count;
  };
  // The order matters: "bytes=-1" delivers byte 999 and consumes the transfer, so it comes second.
  // Both requests go over the same client connection.
  for (const Case& c : {Case{"bytes=100-199", "bytes 100-199/1000", 100, 100},
                        Case{"bytes=-1", "bytes 999-999/1000", 999, 1}}) {
    SCOPED_TRACE(c.range);
    // HTTP/2 requires field names in lower case, here in the request and below when the answer's
    // fields are looked up.
    const auto id = client.request("GET", "/download?token=h2-range", {{"range", c.range}});
    ASSERT_TRUE(client.runUntil([&] { return client.stream(id).ended; }));
    const auto& stream = client.stream(id);
    EXPECT_EQ(stream.status, 206);
    EXPECT_EQ(stream.header("content-range"), c.contentRange);
    EXPECT_EQ(stream.header("accept-ranges"), "bytes");
    EXPECT_TRUE(stream.body == readFile(file).substr(c.first, c.count));
  }
  // The second carried the last byte.
  EXPECT_TRUE(f.transferGone("h2-range"));
}

// The edges curl does not reach: an empty payload, numbers past 64 bits, empty list elements, If-Range alone.
TEST(RangedDownload, RangeDecisionAtItsEdges) {
  using transfer::RangeAnswer;
  struct Case {
    const char* range;  // nullptr: no Range field
    const char* ifRange;
    std::uint64_t size;
    RangeAnswer answer;
    // Compared for Part answers alone; the zeros in the other rows are fillers. last is inclusive,
    // so 5-6 is two bytes.
    std::uint64_t first, last;
  };
  const std::string tag = transfer::payloadTag("transfer_x.enc", 1000);
  // Numbers too large for 64 bits must not wrap: as a start they lie past the end, as an end they
  // are clamped to 999, and as a suffix length they mean the whole payload as a Part. An empty
  // payload has no byte 0, so "bytes=0-" cannot be satisfied, while a suffix of it is answered
  // Whole.
  const std::vector<Case> cases{
      {"bytes=-5", nullptr, 0, RangeAnswer::Whole, 0, 0},
      {"bytes=0-", nullptr, 0, RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", nullptr, 1000, RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=0-99999999999999999999999", nullptr, 1000, RangeAnswer::Part, 0, 999},
      {"bytes=-99999999999999999999999", nullptr, 1000, RangeAnswer::Part, 0, 999},
      {"bytes= 5-6 , ", nullptr, 1000, RangeAnswer::Part, 5, 6},
      {"bytes=,", nullptr, 1000, RangeAnswer::Whole, 0, 0},
      {"bytes=5", nullptr, 1000, RangeAnswer::Whole, 0, 0},
      {"bytes=+5-6", nullptr, 1000, RangeAnswer::Whole, 0, 0},
      {nullptr, "\"whatever\"", 1000, RangeAnswer::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(none)");
    const std::string range = c.range ? c.range : "";
    const std::string ifRange = c.ifRange ? c.ifRange : "";
    // A null pointer stands for a field that was not sent. The two strings are named locals so
    // that the pointers stay valid for the call, and the range check keeps nullptr out of their
    // construction.
    const auto d = transfer::decideRange(c.range ? &range : nullptr, c.ifRange ? &ifRange : nullptr, tag, c.size);
    EXPECT_EQ(d.answer, c.answer);
    if (c.answer == RangeAnswer::Part) {
      EXPECT_EQ(d.first, c.first);
      EXPECT_EQ(d.last, c.last);
    }
  }
  // The same name and size must give the same tag again, or a resumed download could not match the
  // tag it was given; changing either one must change it.
  EXPECT_EQ(transfer::payloadTag("transfer_x.enc", 1000), tag);
  EXPECT_NE(transfer::payloadTag("transfer_x.enc", 1001), tag);
  EXPECT_NE(transfer::payloadTag("transfer_y.enc", 1000), tag);
}

// A resumed range that finds the earlier delivery still holding the claim: it gets in once the claim is
// released, and is refused only once the patience has run out on the services' clock.
// A transfer whose claim an earlier delivery holds, and a resumed range of it under way.
struct HeldClaim {
  EndpointFixture f;
  std::filesystem::path file = f.payload("p.bin", kSize);
  // Declared last so that it is destroyed first: the future of std::async waits in its destructor
  // for the download to end, and that download still uses f.
  std::future<Answer> resumed;
  HeldClaim() {
    uploadOver(f, "held-token", file, false);
    // Taken before the download is started, so the range request is certain to find the claim
    // held.
    EXPECT_TRUE(*f.db.claimDelivery("held-token", "the-earlier-delivery"));
    // launch::async is needed: a deferred task would never start under wait_for(), and the loop
    // that waits for it to become ready would not end. The range runs to byte 999, so a successful
    // answer consumes the transfer.
    resumed = std::async(std::launch::async, [this] { return download(f, "held-token", {"Range: bytes=600-"}); });
  }
};

TEST(RangedDownload, AResumedRangeWaitsForTheHeldClaimAndGetsInOnceItIsReleased) {
  HeldClaim held;
  auto& [f, file, resumed] = held;
  // The first DOWNLOAD message serves as the sign that the request has reached the server.
  // Releasing the claim earlier could let the request in without it ever having waited.
  ASSERT_TRUE(f.eventually([&] { return !f.capture.messages("DOWNLOAD").empty(); }));
  // The earlier delivery learns that its connection broke, and lets go.
  ASSERT_TRUE(*f.db.releaseDelivery("held-token", "the-earlier-delivery"));
  const Answer a = resumed.get();
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, readFile(file).substr(600));
  EXPECT_TRUE(f.transferGone("held-token"));
}

TEST(RangedDownload, AClaimStillHeldWhenThePatienceRunsOutIsRefused) {
  HeldClaim held;
  auto& [f, file, resumed] = held;
  // Time passes only as the test moves it: the answer comes once the patience is over.
  while (resumed.wait_for(10ms) != std::future_status::ready) f.clock.advance(50ms);
  const Answer a = resumed.get();
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "Download already in progress. Please try again shortly.\n");
  // ElementsAre demands that this be the sole warning. The log shows just the first and last four
  // characters of the token: "held-token" becomes "held...oken".
  EXPECT_THAT(f.capture.messages("DOWN-WARN"),
              ::testing::ElementsAre(
                  "Download of token held...oken from 127.0.0.1 refused: another download of it is running"));
  // A refusal must leave the transfer in place for a later try.
  EXPECT_EQ(f.db.table().lock()->count("held-token"), 1u);
}

TEST(RangedDownload, ThePatienceForAHeldClaimEndsAtItsBound) {
  // A fixed point an hour past the clock's epoch, so the result does not depend on when the test
  // runs.
  const auto since = std::chrono::steady_clock::time_point{} + 1h;
  // 249 ms and 250 ms pin the bound from both sides: the wait is over once exactly 250 ms have
  // passed, not after them.
  for (const auto& [waited, over] : {std::pair{0ms, false}, std::pair{249ms, false}, std::pair{250ms, true},
                                    std::pair{10000ms, true}}) {
    SCOPED_TRACE(waited.count());
    EXPECT_EQ(transfer::claimWaitOver(since, since + waited), over);
  }
}

}  // namespace
}  // namespace qs::testing
