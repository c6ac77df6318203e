// A handler that fails with an exception, over HTTP/1.1 and HTTP/2: the server's event log gets one line with
// what it threw, and the exchange ends as it always has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/config.h"
#include "http/server.h"
#include "support/fake_clock.h"
#include "support/h2_client.h"
#include "support/log_capture.h"
#include "support/raw_connection.h"
#include "support/running_contexts.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A plain server and an HTTP/2 one, both reporting to one captured event log.
class FailingHandlers {
 public:
  FailingHandlers() {
    routes_.add("/hello", [](http::Exchange& ex) -> asio::awaitable<void> {
      co_await ex.respond(http::Response{}, "hello\n");
    });
    routes_.add("/throw", [](http::Exchange&) -> asio::awaitable<void> {
      throw std::runtime_error("broken handler");
      co_return;
    });
    routes_.add("/throw-other", [](http::Exchange&) -> asio::awaitable<void> {
      throw 42;
      co_return;
    });
    auto handler = [this](http::Exchange& ex) { return routes_(ex); };
    http::ServerOptions plain;
    plain.port = "0";
    plain.log = &capture.log();
    http::ServerOptions h2 = plain;
    h2.tls = http::TlsSettings{std::make_shared<http::FixedCertificateSource>(selfSigned(dir_, "h2")), {"h2"}};
    for (const auto* options : {&plain, &h2}) {
      servers_.push_back(std::make_unique<http::Server>(io_, *options, handler, nullptr));
      (void)servers_.back()->listen();
      if (servers_.back()->boundPort() == 0) throw std::runtime_error("listen failed");
      servers_.back()->start();
    }
    threads_.run({&io_});
  }
  ~FailingHandlers() {
    for (auto& s : servers_) (void)s->stop(std::chrono::steady_clock::now() + 2s);
    threads_.stop();
  }
  int plainPort() const { return servers_[0]->boundPort(); }
  int h2Port() const { return servers_[1]->boundPort(); }

  TempDir dir_;
  ConfigStore config{dir_ / "config.json"};
  FakeClock clock;
  LogCapture capture{config, clock};

 private:
  asio::io_context io_;  // accepts and serves
  http::Router routes_;
  std::vector<std::unique_ptr<http::Server>> servers_;
  RunningContexts threads_;
};

TEST(HandlerFailures, AThrowingHandlerLeavesOneErrorLineAndItsExchangeEndsAsBefore) {
  FailingHandlers s;
  struct Case {
    const char* path;
    const char* caught;
  };
  for (const Case& c : {Case{"/throw", "broken handler"}, Case{"/throw-other", "unknown exception"}}) {
    SCOPED_TRACE(std::string("HTTP/1.1 ") + c.path);
    s.capture.clear();
    RawConnection conn(s.plainPort());
    conn.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto r = conn.read(5s);
    EXPECT_THAT(r.data, ::testing::StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_THAT(r.data, ::testing::HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(r.closed);
    // Written before the answer went out.
    const std::string line =
        "Request handler failed for 127.0.0.1:" + std::to_string(conn.localPort()) + ": " + c.caught;
    EXPECT_THAT(s.capture.messages("ERROR"), ::testing::ElementsAre(line));
  }
  {
    SCOPED_TRACE("HTTP/2: the stream gets a 500 and the connection goes on");
    s.capture.clear();
    H2Client client(s.h2Port());
    const auto failed = client.request("GET", "/throw");
    ASSERT_TRUE(client.runUntil([&] { return client.stream(failed).closed; }));
    EXPECT_EQ(client.stream(failed).status, 500);
    const auto hello = client.request("GET", "/hello");
    ASSERT_TRUE(client.runUntil([&] { return client.stream(hello).ended; }));
    EXPECT_EQ(client.stream(hello).body, "hello\n");
    EXPECT_FALSE(client.connectionEnded());
    const auto lines = s.capture.messages("ERROR");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("Request handler failed for 127.0.0.1:"));
    EXPECT_THAT(lines[0], ::testing::EndsWith(": broken handler"));
  }
}

}  // namespace
}  // namespace qs::testing
