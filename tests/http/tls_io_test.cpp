// Reads and writes of a TLS connection at the level of records and socket reads: records that arrive in pieces,
// a peer that resets or closes without close_notify in the middle of a body, a client that goes away in the middle
// of an answer. The client encrypts into memory and sends the bytes itself, so the tests choose where the socket
// writes fall.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <mutex>
#include <vector>

#include "http/server.h"
#include "support/eventually.h"
#include "support/raw_connection.h"
#include "support/running_contexts.h"
#include "support/tcp_sockets.h"
#include "support/test_certificates.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the handlers saw, for the test to look at.
struct Outcomes {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// /sum reads the whole body and answers its length and byte sum; /bytes sends `n` bytes in 64 KiB pieces. Each
// records how it ended.
class RecordServer {
 public:
  RecordServer() {
    routes_.add("/sum", [this](http::Exchange& ex) { return sum(ex); });
    routes_.add("/bytes", [this](http::Exchange& ex) { return bytes(ex); });
    http::ServerOptions options;
    options.port = "0";
    options.workers = {&worker_};
    options.tls = http::TlsSettings{std::make_shared<http::FixedCertificateSource>(selfSigned(dir_, "localhost")),
                                    {"http/1.1"}};
    server_ = std::make_unique<http::Server>(main_, options, [this](http::Exchange& ex) { return routes_(ex); },
                                             nullptr);
    if (auto listened = server_->listen(); !listened) throw std::runtime_error(listened.error().message());
    server_->start();
    threads_.run({&main_, &worker_});
  }
  ~RecordServer() {
    server_->stop(Clock::now() + 2s);
    threads_.stop();
  }
  int port() const { return server_->boundPort(); }
  Outcomes outcomes;

 private:
  asio::awaitable<void> sum(http::Exchange& ex) {
    std::vector<char> buffer(100 * 1000);  // not a multiple of a record: reads end inside records
    std::uint64_t total = 0;
    std::uint64_t byteSum = 0;
    for (;;) {
      const http::ReadResult r = co_await ex.readBody(buffer);
      if (r.error) {
        outcomes.add("read failed: " + r.error.message());
        co_return;
      }
      if (r.bytes == 0) break;
      total += r.bytes;
      for (std::size_t i = 0; i < r.bytes; ++i) byteSum += static_cast<unsigned char>(buffer[i]);
    }
    const std::string answer = "bytes=" + std::to_string(total) + " sum=" + std::to_string(byteSum);
    outcomes.add(answer);
    co_await ex.respond(http::Response{}, answer);
  }

  asio::awaitable<void> bytes(http::Exchange& ex) {
    const std::uint64_t n = std::stoull(ex.request().queryValue("n"));
    std::vector<char> piece(64 * 1024, 'x');
    std::error_code ec = co_await ex.startBody(http::Response{}, n);
    for (std::uint64_t sent = 0; !ec && sent < n; sent += piece.size())
      ec = co_await ex.writeBody(std::span<const char>(piece.data(), std::min<std::uint64_t>(piece.size(), n - sent)));
    outcomes.add(ec ? "write failed" : "written");
  }

  TempDir dir_;
  asio::io_context main_;
  asio::io_context worker_;
  http::Router routes_;
  std::unique_ptr<http::Server> server_;
  RunningContexts threads_;
};

// A TLS client whose records go through memory: encrypt() gives the bytes of the records for some plain text,
// which the test sends over the raw connection as it likes.
class RecordClient {
 public:
  explicit RecordClient(int port) : connection_(port) {
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
  }
  ~RecordClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  bool handshake() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      const int r = SSL_do_handshake(ssl_);
      connection_.send(pending());
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      feed(connection_.read(200ms).data);
    }
    return false;
  }

  // The records of text, one per 16 KiB, not yet sent.
  std::string encrypt(const std::string& text) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, text.data(), text.size(), &written) != 1 || written != text.size())
      throw std::runtime_error("client encryption failed");
    return pending();
  }

  RawConnection& raw() { return connection_; }

  // The plain text of what the server sends until `until` appears, the connection ends or time runs out. Reads
  // a socket read at a time, so it stops soon after `until` and leaves the rest of a long answer in the socket.
  std::string readUntil(const std::string& until, std::chrono::milliseconds timeout = 5s) {
    std::string plain;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && plain.find(until) == std::string::npos) {
      const RawConnection::Reading r = connection_.readSome(100ms);
      feed(r.data);
      char buf[16384];
      std::size_t n = 0;
      while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) plain.append(buf, n);
      if (r.closed) break;
    }
    return plain;
  }

 private:
  std::string pending() {
    std::string bytes;
    char buf[16384];
    int n = 0;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
  }
  void feed(const std::string& bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }

  RawConnection connection_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

std::string bodyOf(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + 3) % 251);
  return body;
}

std::string expectedSum(const std::string& body) {
  std::uint64_t sum = 0;
  for (const char c : body) sum += static_cast<unsigned char>(c);
  return "bytes=" + std::to_string(body.size()) + " sum=" + std::to_string(sum);
}

std::string uploadHead(std::size_t length) {
  return "POST /sum HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(TlsRecords, RecordsSplitAcrossManySocketReadsAreTakenWhole) {
  RecordServer server;
  RecordClient client(server.port());
  ASSERT_TRUE(client.handshake());
  const std::string body = bodyOf(3 * 16384 + 1000);
  // Records carry sequence numbers: encrypted in the order they are sent.
  std::string bytes = client.encrypt(uploadHead(body.size()));
  bytes += client.encrypt(body);
  // Pieces that end inside a record header, inside a record and on a record's boundary, each a socket read of
  // its own: the next is sent once the server has read the last.
  const std::size_t cuts[] = {1, 3, 5, 700, 16000, 16500, 33000, bytes.size()};
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    client.raw().send(std::string_view(bytes).substr(from, cut - from));
    from = cut;
    ASSERT_TRUE(waitUntilServerHasRead(server.port(), client.raw()));
  }
  const std::string answer = client.readUntil(expectedSum(body));
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find(expectedSum(body)), std::string::npos) << answer;
}

// A body cut inside a record, by a reset or by a close without close_notify, fails the handler's read: it is never
// taken for a short body, and the server goes on serving others.
TEST(TlsRecords, ABodyCutInsideARecordFailsTheReadAndTheServerGoesOn) {
  RecordServer server;
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close without close_notify");
    const std::size_t before = server.outcomes.all().size();
    RecordClient client(server.port());
    ASSERT_TRUE(client.handshake());
    const std::string body = bodyOf(64 * 1024);
    client.raw().send(client.encrypt(uploadHead(body.size())));
    const std::string records = client.encrypt(body);
    client.raw().send(std::string_view(records).substr(0, 20000));  // one whole record and part of the next
    ASSERT_TRUE(waitUntilServerHasRead(server.port(), client.raw()));
    if (reset) {
      client.raw().reset();
    } else {
      client.raw().finishSending();
    }
    ASSERT_TRUE(eventually([&] { return server.outcomes.all().size() > before; }, 5s));
    EXPECT_EQ(server.outcomes.all().back().rfind("read failed", 0), 0u) << server.outcomes.all().back();
  }
  RecordClient next(server.port());
  ASSERT_TRUE(next.handshake());
  const std::string body = bodyOf(1000);
  next.raw().send(next.encrypt(uploadHead(body.size()) + body));
  EXPECT_NE(next.readUntil(expectedSum(body)).find(expectedSum(body)), std::string::npos);
}

// A client that leaves in the middle of a long answer fails the handler's write instead of letting it believe the
// answer was delivered. The answer (1 TiB) is far more than the socket buffers of both ends can hold, so the
// server is still writing when the reset arrives, however large the machine's buffers are.
TEST(TlsRecords, AClientLeavingInTheMiddleOfAnAnswerFailsTheWrite) {
  RecordServer server;
  RecordClient client(server.port());
  ASSERT_TRUE(client.handshake());
  client.raw().send(client.encrypt("GET /bytes?n=1099511627776 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_NE(client.readUntil("\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);
  client.raw().reset();
  ASSERT_TRUE(eventually([&] { return !server.outcomes.all().empty(); }, 10s));
  EXPECT_EQ(server.outcomes.all().back(), "write failed");
}

}  // namespace
}  // namespace qs::testing
