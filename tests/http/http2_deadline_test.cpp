// The deadlines of HTTP/2 in this process, with short timeouts: each stream has its own request and response
// deadlines, which end that stream alone; the connection has its own for the first request and between streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "support/h2_client.h"
#include "support/running_contexts.h"
#include "support/test_certificates.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the handlers saw, read by the test thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> errors;
  void add(const std::error_code& ec) {
    std::lock_guard lock(mutex);
    errors.push_back(ec ? ec.message() : "none");
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

class DeadlineServer {
 public:
  explicit DeadlineServer(Seen& seen) {
    routes_.add("/hello", [](http::Exchange& ex) -> asio::awaitable<void> {
      co_await ex.respond(http::Response{}, "hello\n");
    });
    // Reads the body until it ends or fails.
    routes_.add("/read", [&seen](http::Exchange& ex) -> asio::awaitable<void> {
      std::vector<char> buffer(4096);
      for (;;) {
        const auto r = co_await ex.readBody(buffer);
        if (r.error || r.bytes == 0) {
          seen.add(r.error);
          break;
        }
      }
      co_await ex.respond(http::Response{}, "read\n");
    });
    // A large answer for a client that takes it slowly.
    routes_.add("/large", [&seen](http::Exchange& ex) -> asio::awaitable<void> {
      const std::string body(1 << 20, 'l');
      auto ec = co_await ex.startBody(http::Response{}, body.size());
      if (!ec) ec = co_await ex.writeBody(body);
      seen.add(ec);
    });
    http::ServerOptions o;
    o.port = "0";
    o.headerTimeout = 600ms;
    o.readTimeout = 600ms;
    o.writeTimeout = 600ms;
    o.idleTimeout = 600ms;
    o.workers = {&worker_};
    static TempDir dir;
    o.tls = http::TlsSettings{std::make_shared<http::FixedCertificateSource>(selfSigned(dir, "h2")), {"h2"}};
    server_ = std::make_unique<http::Server>(main_, o, [this](http::Exchange& ex) { return routes_(ex); }, nullptr);
    if (auto listened = server_->listen(); !listened) throw std::runtime_error(listened.error().message());
    server_->start();
    threads_.run({&main_, &worker_});
  }
  ~DeadlineServer() {
    server_->stop(std::chrono::steady_clock::now() + 2s);
    threads_.stop();
  }
  int port() const { return server_->boundPort(); }

 private:
  asio::io_context main_;
  asio::io_context worker_;
  http::Router routes_;
  std::unique_ptr<http::Server> server_;
  RunningContexts threads_;
};

TEST(Http2Deadlines, AStreamThatStallsEndsAloneAndAnIdleConnectionCloses) {
  Seen seen;
  DeadlineServer server(seen);
  H2Client c(server.port(), /*creditAll=*/false);

  // A body that stops coming: its request deadline resets the stream, and its handler reads a timeout.
  const auto reading = c.request("POST", "/read", {}, std::string("abc"), /*hold=*/true);
  // An answer the client takes no more of than its first window: its response deadline resets it.
  const auto large = c.request("GET", "/large");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(reading).closed && c.stream(large).closed; }, 5s));
  EXPECT_EQ(c.stream(reading).reset.value_or(0), static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(c.stream(large).reset.value_or(0), static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(c.stream(large).status, 200);
  EXPECT_LT(c.stream(large).body.size(), 1u << 20);
  ASSERT_TRUE(c.runUntil([&] { return seen.get().size() == 2; }));
  EXPECT_THAT(seen.get(), ::testing::Each(std::string("The socket was closed due to a timeout")));

  // The connection itself carried on.
  c.creditAll();
  const auto hello = c.request("GET", "/hello");
  ASSERT_TRUE(c.runUntil([&] { return c.stream(hello).ended; }));
  EXPECT_EQ(c.stream(hello).body, "hello\n");
  EXPECT_FALSE(c.connectionEnded());

  // With no stream open, the idle deadline closes it.
  const auto idleFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.runUntil([&] { return c.connectionEnded(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 400ms);
}

TEST(Http2Deadlines, AConnectionThatNeverStartsARequestIsClosed) {
  Seen seen;
  DeadlineServer server(seen);
  H2Client c(server.port());
  EXPECT_TRUE(c.runUntil([&] { return c.connectionEnded(); }, 5s));
}

}  // namespace
}  // namespace qs::testing
