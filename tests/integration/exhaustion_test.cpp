// Clients that hold the server's resources without using them: bodies and readers that stand still, and the
// process running out of descriptors.
#include <sys/resource.h>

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

TEST(IdleTransfers, AnUploadWhoseBodyStandsStillEndsAndLeavesNoFile) {
  PlainServer s(kIdleAfterTwoSeconds);
  ASSERT_TRUE(s.ready());
  RawConnection c(s.port);
  const auto sent = Clock::now();
  c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
         "Content-Length: 1073741824\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"myFile\"; "
         "filename=\"x\"\r\n\r\n" + std::string(5000, 'p'));
  ASSERT_TRUE(eventually([&] { return uploadFiles(s.dir).size() == 1; })) << s.process->output();
  EXPECT_TRUE(c.read(15s).closed);
  const auto after = Clock::now() - sent;
  EXPECT_GE(after, 1900ms);
  EXPECT_LT(after, 15s);  // far inside the 4-hour request deadline
  EXPECT_TRUE(eventually([&] { return uploadFiles(s.dir).empty(); })) << uploadFiles(s.dir)[0];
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

const std::string kTrickleHead =
    "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
    "Content-Length: {length}\r\n\r\n"
    "--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\ntrickle-token\r\n"
    "--b\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"x\"\r\n\r\n";

// The head and the form of an upload whose payload is `payload` bytes long, with the length filled in.
std::string trickleHead(std::size_t payload) {
  std::string head = kTrickleHead;
  const std::string form = head.substr(head.find("\r\n\r\n") + 4);
  const std::string tail = "\r\n--b--\r\n";
  head.replace(head.find("{length}"), 8, std::to_string(form.size() + payload + tail.size()));
  return head;
}

// A window in which fewer than QS_TRANSFER_MIN_BYTES moved counts as standing still: a sender that trickles a
// byte every quarter second is ended after the two-second window, as one that sends nothing would be. With a
// minimum of one byte, the same sender goes on for longer than the window and its upload succeeds.
TEST(IdleTransfers, ASenderThatTricklesIsEndedUnlessTheMinimumAllowsIt) {
  struct Case {
    const char* minBytes;
    bool ended;
    std::size_t trickled;  // bytes sent one at a time at most
  };
  // A byte every quarter second, in each window a 128th of the minimum: the sender to be ended trickles for up
  // to twenty seconds (ten windows), so the cut comes while the bytes still trickle however late a loaded
  // machine runs the server's check; the one that goes on trickles for six (three windows).
  for (const Case& c : {Case{"1024", true, 80}, Case{"1", false, 24}}) {
    SCOPED_TRACE(c.minBytes);
    auto env = kIdleAfterTwoSeconds;
    env["QS_TRANSFER_MIN_BYTES"] = c.minBytes;
    PlainServer s(env);
    ASSERT_TRUE(s.ready());
    const std::string payload(5000 + c.trickled, 'p');
    RawConnection up(s.port);
    up.send(trickleHead(payload.size()) + payload.substr(0, 5000));
    ASSERT_TRUE(eventually([&] { return uploadFiles(s.dir).size() == 1; })) << s.process->output();
    bool closed = false;
    for (std::size_t i = 5000; i < payload.size() && !closed; ++i) {
      up.send(payload.substr(i, 1));
      closed = up.read(250ms).closed;
    }
    if (c.ended) {
      EXPECT_TRUE(closed);
      EXPECT_TRUE(eventually([&] { return uploadFiles(s.dir).empty(); }));
      EXPECT_THAT(s.process->output(), Not(HasSubstr("SUCCESS")));
    } else {
      EXPECT_FALSE(closed);
      up.send("\r\n--b--\r\n");
      EXPECT_THAT(up.read(15s, "Upload successful!").data, HasSubstr("Upload successful!"));
    }
  }
}

// A reader that takes a few bytes now and then is ended like one that takes none, and the download keeps its
// transfer; a normal download afterwards is whole.
TEST(IdleTransfers, AReaderThatTricklesIsEndedAndTheTransferKept) {
  PlainServer s(kIdleAfterTwoSeconds);
  ASSERT_TRUE(s.ready());
  // Larger than what the socket buffers of both ends hold, as for the reader that stands still: the server's
  // grows up to the kernel's limit, the reader's is kept small.
  std::string payload((16 << 20) + 2 * largestSendBuffer(), '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + i / 4096);
  writeFile(s.dir / "payload.bin", payload);
  ASSERT_EQ(s.curl({"-F", "token=trickle-reader", "-F", "myFile=@" + (s.dir / "payload.bin").string(),
                    s.url("/upload")})
                .out,
            "Upload successful!\n");
  RawConnection reader(s.port, "127.0.0.1", 64 * 1024);
  reader.send("GET /download?token=trickle-reader HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_THAT(reader.read(10s, "\r\n\r\n").data, HasSubstr("HTTP/1.1 200 OK"));
  const auto start = Clock::now();
  // 320 bytes a second at most: a sixth of the minimum per window.
  while (s.process->output().find("File retained.") == std::string::npos && Clock::now() - start < 30s) {
    std::this_thread::sleep_for(200ms);
    reader.take(64, 0ms);
  }
  EXPECT_THAT(s.process->output(), HasSubstr("[DOWN-WARN] Download canceled or incomplete"));
  const auto fetched = s.curl({"-o", (s.dir / "fetched.bin").string(), "-w", "%{http_code}",
                               s.url("/download?token=trickle-reader")});
  EXPECT_EQ(fetched.out, "200");
  EXPECT_TRUE(readFile(s.dir / "fetched.bin") == payload);
}

// Uploads whose senders stand still after a first mebibyte of payload hold no read buffer and no gathered
// bytes: everything they received is in their files, and together they hold a small fraction of what a read
// buffer each would take (256 KiB). The one such buffer of each connection thread is the thread's, not the
// uploads': the server runs a thread per core and the uploads, each from its own address, reach every one of
// them, so the bound leaves room for one buffer per thread on top of what the uploads may add.
TEST(IdleTransfers, UploadsStalledInTheirBodyHoldTheirBytesOnFileAndLittleMemory) {
  constexpr std::size_t kUploads = 300;
  constexpr std::size_t kPayload = 1 << 20;
  // Every upload from its own address, as counted by the connection guard and the rate limiter.
  PlainServer s({{"QS_TRANSFER_IDLE_TIMEOUT", "600"}, {"QS_TRUSTED_PROXIES", "none"}});
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(eventually([&] { return statusKb(s.process->pid(), "VmRSS") > 0; }));
  const std::int64_t before = statusKb(s.process->pid(), "VmRSS");
  const std::string head = trickleHead(1 << 30);
  const std::string payload(kPayload, 'q');
  std::vector<RawConnection> uploads;
  for (std::size_t i = 0; i < kUploads; ++i) {
    uploads.emplace_back(s.port, "127.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    uploads.back().send(head + payload);
  }
  const auto onFile = [&] {
    std::uintmax_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(s.dir / "uploads")) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(e.path(), ec);
      if (!ec) total += size;
    }
    return total;
  };
  EXPECT_TRUE(eventually([&] { return onFile() == kUploads * kPayload; }, 60s))
      << onFile() << " of " << kUploads * kPayload << " bytes on file";
  const std::int64_t held = statusKb(s.process->pid(), "VmRSS") - before;
  RecordProperty("stalled_uploads_rss_kib", std::to_string(held));
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
  const std::int64_t threadsKib = 256 * static_cast<std::int64_t>(std::max(2u, std::thread::hardware_concurrency()));
  EXPECT_LT(held, static_cast<std::int64_t>(kUploads * 96) + threadsKib)
      << held << " KiB for " << kUploads << " uploads, " << threadsKib << " KiB of it the threads' buffers";
#endif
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

  // More connections than descriptors: the rest wait in the listen backlog while accept fails. The test holds
  // as many itself, which on a machine with many cores may be more than its own soft limit allows.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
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
