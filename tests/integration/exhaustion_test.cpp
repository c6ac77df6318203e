// Clients that hold the server's resources without using them: bodies and readers that stand still, and the
// process running out of descriptors.
#include <algorithm>
#include <thread>

#include "tls_fixture.h"
#include "support/eventually.h"
#include "support/tcp_sockets.h"

namespace qs::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::map<std::string, std::string> kIdleAfterTwoSeconds{{"QS_TRANSFER_IDLE_TIMEOUT", "2"}};

std::vector<std::string> uploadFiles(const PlainServer& s) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(s.dir / "uploads")) names.push_back(e.path().filename());
  return names;
}

TEST(IdleTransfers, AnUploadWhoseBodyStandsStillEndsAndLeavesNoFile) {
  PlainServer s(kIdleAfterTwoSeconds);
  ASSERT_TRUE(s.ready());
  RawConnection c(s.port);
  const auto sent = Clock::now();
  c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Content-Length: 1073741824\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"myFile\"; "
         "filename=\"x\"\r\n\r\n" + std::string(5000, 'p'));
  ASSERT_TRUE(eventually([&] { return uploadFiles(s).size() == 1; })) << s.process->output();
  EXPECT_TRUE(c.read(15s).closed);
  const auto after = Clock::now() - sent;
  EXPECT_GE(after, 1900ms);
  EXPECT_LT(after, 15s);  // far inside the 4-hour request deadline
  EXPECT_TRUE(eventually([&] { return uploadFiles(s).empty(); })) << uploadFiles(s)[0];
  // The file goes before the line is written.
  EXPECT_TRUE(eventually([&] { return s.process->output().find("[UPLOAD-ERR] ") != std::string::npos; }))
      << s.process->output();

  // A body that keeps moving, however slowly, is not cut.
  RawConnection slow(s.port);
  slow.send("POST /version HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n");
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(900ms);
    slow.send("x");
  }
  EXPECT_THAT(slow.read(10s, kVersionDocument).data, HasSubstr(kVersionDocument));
}

TEST(IdleTransfers, ADownloadWhoseReaderStandsStillEndsAndKeepsItsTransfer) {
  PlainServer s(kIdleAfterTwoSeconds);
  ASSERT_TRUE(s.ready());
  // Larger than what the socket buffers of both ends hold: the server's grows up to the kernel's limit, the
  // reader's is kept small.
  std::string payload((16 << 20) + 2 * largestSendBuffer(), '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
  writeFile(s.dir / "payload.bin", payload);
  ASSERT_EQ(s.curl({"-F", "token=idle-reader", "-F", "myFile=@" + (s.dir / "payload.bin").string(), s.url("/upload")})
                .out,
            "Upload successful!\n");

  RawConnection reader(s.port, "127.0.0.1", 64 * 1024);
  reader.send("GET /download?token=idle-reader HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_THAT(reader.read(10s, "\r\n\r\n").data, HasSubstr("HTTP/1.1 200 OK"));
  // The reader takes nothing more: once the buffers are full, the answer stands still until the server ends it.
  ASSERT_TRUE(eventually([&] { return s.process->output().find("File retained.") != std::string::npos; }))
      << s.process->output();
  EXPECT_THAT(s.process->output(), HasSubstr("[DOWN-WARN] Download canceled or incomplete"));

  const auto fetched = s.curl({"-o", (s.dir / "fetched.bin").string(), "-w", "%{http_code}",
                               s.url("/download?token=idle-reader")});
  EXPECT_EQ(fetched.out, "200");
  EXPECT_TRUE(readFile(s.dir / "fetched.bin") == payload);
}

TEST(Descriptors, TheSoftLimitIsRaisedAndAcceptFailuresAreReportedOnceASecondWithACount) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime opens descriptors of its own to check memory; with none left it aborts the server.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  TempDir dir;
  const int port = freePort();
  // The server holds a few descriptors for each of its threads, one thread per core (three each: epoll, eventfd,
  // timerfd); the hard limit leaves room for those on any machine, and a few dozen for connections.
  const int hardLimit = 64 + 4 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // The shell lowers both limits, then starts the server in its place.
  ServerProcess server({dir.path(),
                        {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}},
                        {"-c", "ulimit -Sn 40 && ulimit -Hn " + std::to_string(hardLimit) + " && exec \"$0\"",
                         ServerProcess::binary().string()},
                        true,
                        "/bin/sh"});
  ASSERT_TRUE(server.waitForOutput("Type 'help' or 'commands'")) << server.output() << server.errors();
  EXPECT_THAT(server.output(), HasSubstr("[START    ] Open file limit:  " + std::to_string(hardLimit) +
                                         " (low: each connection holds one, each transfer two)\n"));
  ASSERT_TRUE(server.waitForPort(port));

  // More connections than descriptors: the rest wait in the listen backlog while accept fails.
  const auto start = Clock::now();
  std::vector<RawConnection> held;
  for (int i = 0; i < hardLimit + 10; ++i) held.emplace_back(port, "127.0.0." + std::to_string(2 + i / 10));
  ASSERT_TRUE(eventually([&] { return server.errors().find("failures since the last report") != std::string::npos; },
                         10s))
      << server.errors();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  const std::string errors = server.errors();
  std::size_t lines = 0;
  for (auto at = errors.find("http: Accept error: Too many open files; retrying in 100ms"); at != std::string::npos;
       at = errors.find("http: Accept error:", at + 1))
    ++lines;
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2) << errors;
  // Once clients leave, the backlog is served.
  held.clear();
  RawConnection later(port);
  EXPECT_TRUE(answersVersion(later));
}

}  // namespace
}  // namespace qs::testing
