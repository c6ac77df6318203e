// A delivery counts only once the receiver's TCP has acknowledged the payload's last byte: bytes the kernel
// has taken but the receiver never acknowledged are lost with a broken connection, so the transfer stays.
#include "endpoint_fixture.h"
#include "support/h2_client.h"
#include "support/raw_connection.h"
#include "support/tls_client.h"
#include "support/tcp_sockets.h"

using namespace std::chrono_literals;

namespace qs::testing {
namespace {

bool logged(const EndpointFixture& f, const char* tag, const std::string& part) {
  for (const auto& line : f.capture.messages(tag))
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST(AcknowledgedDelivery, AReceiverThatResetsWithTheLastBytesUnacknowledgedKeepsTheTransfer) {
  // Far more than the socket buffers of both ends hold (the server's grows up to the kernel's limit, the
  // receiver's is kept tiny), so the whole answer is held up whatever the machine's limits; the answer of the
  // last 64 KiB alone is usually taken by the server's socket at once, and only its acknowledgement is missing.
  const std::size_t size = (16 << 20) + 2 * largestSendBuffer();
  struct Case {
    const char* range;  // empty: the whole payload
    const char* status;
  };
  for (const Case& c : {Case{"", "HTTP/1.1 200 OK"}, Case{"bytes=-65536", "HTTP/1.1 206 Partial Content"}}) {
    SCOPED_TRACE(*c.range ? c.range : "whole");
    EndpointFixture f(size + (1 << 20));
    const auto file = f.payload("big.bin", size);
    ASSERT_EQ(f.upload("unacked-token", file).first, 200);

    RawConnection receiver(f.port(), "127.0.0.1", 4096);
    receiver.send(std::string("GET /download?token=unacked-token HTTP/1.1\r\nHost: t\r\n") +
                  (*c.range ? std::string("Range: ") + c.range + "\r\n" : "") + "\r\n");
    ASSERT_THAT(receiver.read(10s, "\r\n\r\n").data, ::testing::HasSubstr(c.status));
    // The receiver reads no more: the rest of the answer waits in the server's socket, unacknowledged.
    ASSERT_TRUE(f.eventually([&] {
      for (const ServerSideSocket& s : serverSideSockets(f.port(), "127.0.0.1"))
        if (s.peerPort == receiver.localPort() && s.unacknowledged > 0) return true;
      return false;
    }));
    receiver.reset();
    ASSERT_TRUE(f.eventually([&] { return logged(f, "DOWN-WARN", "canceled or incomplete"); }));
    EXPECT_FALSE(logged(f, "DOWNLOAD", "SUCCESS"));
    EXPECT_EQ(f.db.table().lock()->count("unacked-token"), 1u);

    const auto out = f.dir / "fetched.bin";
    EXPECT_EQ(f.curl({"-o", out.string(), "-w", "%{http_code}", f.url("/download?token=unacked-token")}).out, "200");
    EXPECT_TRUE(readFile(out) == readFile(file));
    EXPECT_TRUE(f.transferGone("unacked-token"));
  }
}

// Over TLS the last record written to the socket, and over HTTP/2 the stream's last DATA frame, is not yet a
// delivery either.
TEST(AcknowledgedDelivery, OverTlsAnAnswerWhoseLastBytesAreUnacknowledgedKeepsTheTransfer) {
  constexpr std::size_t kSize = 1 << 20;
  // The last 32 KiB fit an HTTP/2 stream's first window and the server's socket, so the server writes all of them
  // without waiting for the client, which reads nothing: its tiny receive buffer acknowledges only the first few.
  const std::string request = "/download?token=tls-unacked";
  struct Case {
    const char* name;
    // Sends the request and returns a reset of the connection.
    std::function<std::function<void()>(int port)> stall;
  };
  const std::vector<Case> cases{
      {"HTTP/1.1",
       [&](int port) -> std::function<void()> {
         auto client = std::make_shared<TlsClient>(port, TlsClient::Options{"", {"http/1.1"}, 4096});
         EXPECT_FALSE(client->handshake());
         EXPECT_TRUE(client->send("GET " + request + " HTTP/1.1\r\nHost: t\r\nRange: bytes=-32768\r\n\r\n"));
         return [client] { client->reset(); };
       }},
      {"HTTP/2",
       [&](int port) -> std::function<void()> {
         auto client = std::make_shared<H2Client>(port, true, 4096);
         client->request("GET", request, {{"range", "bytes=-32768"}});
         EXPECT_TRUE(client->sendOnly());
         return [client] { client->resetConnection(); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointFixture f(2 << 20, true);
    const auto file = f.payload("p.bin", kSize);
    const std::string https = "https://127.0.0.1:" + std::to_string(f.port());
    ASSERT_EQ(f.curl({"-k", "-F", "token=tls-unacked", "-F", "myFile=@" + file.string(), https + "/upload"}).out,
              "Upload successful!\n");

    const auto reset = c.stall(f.port());
    ASSERT_TRUE(f.eventually([&] { return logged(f, "DOWNLOAD", "(32.00 KB, bytes 1015808-1048575/1048576)"); }));
    ASSERT_TRUE(f.eventually([&] {
      for (const ServerSideSocket& s : serverSideSockets(f.port(), "127.0.0.1"))
        if (s.unacknowledged > 0) return true;
      return false;
    }));
    reset();
    ASSERT_TRUE(f.eventually([&] { return logged(f, "DOWN-WARN", "canceled or incomplete"); }));
    EXPECT_FALSE(logged(f, "DOWNLOAD", "SUCCESS"));

    const auto out = f.dir / "fetched.bin";
    EXPECT_EQ(f.curl({"-k", "-o", out.string(), "-w", "%{http_code}", https + request}).out, "200");
    EXPECT_TRUE(readFile(out) == readFile(file));
    EXPECT_TRUE(f.transferGone("tls-unacked"));
  }
}

}  // namespace
}  // namespace qs::testing
