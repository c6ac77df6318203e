// One delivery at a time: downloads of one token that overlap get the payload once, over one HTTP/2 connection
// and over many HTTP/1.1 ones; the others are told to try again, and a claim ends with its connection.
#include <filesystem>
#include <sstream>

#include "support/h2_client.h"
#include "tls_fixture.h"

namespace qs::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBusy = "Download already in progress. Please try again shortly.\n";
const std::string kGone = "Invalid or expired download token.\n";

struct DeliveryServer {
  DeliveryServer() {
    ready = s.ready();
    payload = randomBytes(3'000'000, 11);
    writeFile(s.dir / "payload.bin", payload);
  }
  std::string upload(const std::string& token) const {
    return s.curl({"-F", "token=" + token, "-F", "myFile=@" + (s.dir / "payload.bin").string(), s.httpUrl("/upload")})
        .out;
  }
  // Ten downloads of token at once on ten HTTP/1.1 connections: each one's status and body.
  std::vector<std::pair<int, std::string>> tenParallel(const std::string& token) const {
    std::vector<std::string> args{"--http1.1", "--parallel", "--parallel-immediate", "--parallel-max", "10", "-w",
                                  "%{http_code} %{filename_effective}\n"};
    for (int i = 0; i < 10; ++i) {
      args.push_back(s.httpsUrl("/download?token=" + token));
      args.push_back("-o");
      args.push_back((s.dir / ("got-" + std::to_string(i))).string());
    }
    const auto r = s.curl(args);
    std::vector<std::pair<int, std::string>> out;
    // In the order the downloads ended.
    std::istringstream lines(r.out);
    int code = 0;
    for (std::string file; lines >> code >> file;) out.emplace_back(code, readFile(file));
    return out;
  }

  TlsServer s{withConfig(R"({"rate_limit": {"max_requests": 100, "window_seconds": 60}})")};
  bool ready = false;
  std::string payload;
};

TEST(Delivery, TenDownloadsOnOneHttp2ConnectionDeliverOnceAndAPreviewStillWorks) {
  DeliveryServer d;
  ASSERT_TRUE(d.ready) << d.s.process->output();
  ASSERT_EQ(d.upload("one-time-token"), "Upload successful!\n");
  ASSERT_EQ(d.upload("other-token"), "Upload successful!\n");

  // Nothing is credited back, so the delivery that got in stands still after its first window: every other
  // download of the token meets it running.
  H2Client c(d.s.httpsPort, /*creditAll=*/false);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(c.request("GET", "/download?token=one-time-token"));
  ASSERT_TRUE(c.runUntil([&] {
    for (const auto id : ids)
      if (c.stream(id).status == 0) return false;
    return true;
  }));
  int delivering = 0;
  for (const auto id : ids) {
    EXPECT_THAT(c.stream(id).status, ::testing::AnyOf(200, 409));
    delivering += c.stream(id).status == 200;
  }
  EXPECT_EQ(delivering, 1);
  const auto preview = c.request("GET", "/download?token=one-time-token&preview=1");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(preview).status != 0; }));
  EXPECT_EQ(c.stream(preview).status, 200);

  c.creditAll();
  ASSERT_TRUE(c.runUntil(
      [&] {
        for (const auto id : ids)
          if (!c.stream(id).ended) return false;
        return c.stream(preview).ended;
      },
      30s));
  for (const auto id : ids) {
    const auto& stream = c.stream(id);
    if (stream.status == 200)
      EXPECT_TRUE(stream.body == d.payload);
    else
      EXPECT_TRUE(stream.body == kBusy) << stream.body.size();
  }
  EXPECT_TRUE(c.stream(preview).body == d.payload.substr(0, 65'664));

  EXPECT_EQ(d.s.curl({"-w", " %{http_code}", d.s.httpUrl("/download?token=one-time-token")}).out, kGone + " 404");
  // Nine refusals and a 404 are one failed attempt, not ten: the address is not banned.
  EXPECT_TRUE(d.s.curl({d.s.httpUrl("/download?token=other-token")}).out == d.payload);
}

TEST(Delivery, TenDownloadsOnTenHttp11ConnectionsDeliverOnce) {
  DeliveryServer d;
  ASSERT_TRUE(d.ready) << d.s.process->output();

  // All at once: whichever gets in delivers; the others meet it running or find the token consumed.
  ASSERT_EQ(d.upload("burst-token"), "Upload successful!\n");
  const auto burst = d.tenParallel("burst-token");
  ASSERT_EQ(burst.size(), 10u);
  int delivered = 0;
  for (const auto& [code, body] : burst) {
    if (code == 200) {
      ++delivered;
      EXPECT_TRUE(body == d.payload);
    } else {
      EXPECT_TRUE((code == 409 && body == kBusy) || (code == 404 && body == kGone)) << code << " " << body.size();
    }
  }
  EXPECT_EQ(delivered, 1);

  // While a delivery stands still on another connection, every one of ten is refused.
  ASSERT_EQ(d.upload("held-token"), "Upload successful!\n");
  auto holder = std::make_unique<H2Client>(d.s.httpsPort, /*creditAll=*/false);
  const auto id = holder->request("GET", "/download?token=held-token");
  ASSERT_TRUE(holder->runUntil([&] { return holder->stream(id).body.size() >= 60'000; }));
  for (const auto& [code, body] : d.tenParallel("held-token")) {
    EXPECT_EQ(code, 409);
    EXPECT_TRUE(body == kBusy) << body.size();
  }

  // The connection breaks: once the server has seen it, the claim is over and a receiver that resumes gets in.
  const std::size_t mark = d.s.process->output().size();
  holder.reset();
  ASSERT_TRUE(waitForOutputAfter(*d.s.process, mark, "Download canceled or incomplete for"));
  EXPECT_TRUE(d.s.curl({d.s.httpUrl("/download?token=held-token")}).out == d.payload);
}

}  // namespace
}  // namespace qs::testing
