// The HTTP layer's deadlines, its shutdown and its idle signal, over raw sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_http_server.h"

namespace qs::testing {
namespace {

using namespace local_http;

TEST(HttpTimeouts, EachPhaseEndsTheConnectionAtItsOwnDeadline) {
  LocalServer s;
  {
    SCOPED_TRACE("a connection that never sends a request: header timeout");
    RawConnection c(s.port());
    const auto start = Clock::now();
    const auto closed = closesAfter(c, start);
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed, 390ms);
  }
  {
    SCOPED_TRACE("a header trickled byte by byte does not move its deadline");
    RawConnection c(s.port());
    const auto start = Clock::now();
    c.send("GET /hello HTTP/1.1\r\n");
    // Trickled for far longer than the header timeout: a deadline that moved with the bytes is told from the
    // fixed one however late a loaded machine runs the server's check.
    bool closed = false;
    while (!closed && Clock::now() - start < 30s) {
      c.send("X");
      closed = c.read(50ms).closed;
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 15s);
  }
  {
    SCOPED_TRACE("an idle keep-alive connection: idle timeout, counted from the answer");
    RawConnection c(s.port());
    // The answer goes out after the request is sent and may reach this thread late: timed from the request,
    // the close comes no sooner than the idle timeout.
    const auto sent = Clock::now();
    c.send(get("/hello"));
    ASSERT_THAT(c.read(5s, kHello).data, HasSubstr(kHello));
    const auto closed = closesAfter(c, sent);
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed, 690ms);
  }
  {
    SCOPED_TRACE("a body that stops arriving: read timeout, reported to the handler as a timeout");
    RawConnection c(s.port());
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
    const auto start = Clock::now();
    const auto r = c.read(15s);
    EXPECT_TRUE(r.closed);
    EXPECT_GE(Clock::now() - start, 900ms);
    // The close reaches the client before the handler has run on.
    qs::testing::eventually([&] { return !s.seen.errors().empty(); }, 10s);
    EXPECT_THAT(s.seen.errors(), ::testing::ElementsAre(HasSubstr("timeout")));
  }
}

TEST(HttpTimeouts, AProgressDeadlineEndsABodyThatStandsStillAndMovesWithEveryByte) {
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.readTimeout = 60s;
  options.progressTimeout = 600ms;
  LocalServer s(options);
  {
    SCOPED_TRACE("a body that stops: closed at the progress deadline, long before the read deadline");
    RawConnection c(s.port());
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
    const auto start = Clock::now();
    EXPECT_TRUE(c.read(45s).closed);
    EXPECT_GE(Clock::now() - start, 590ms);
    EXPECT_LT(Clock::now() - start, 30s);
    qs::testing::eventually([&] { return !s.seen.errors().empty(); }, 10s);
    EXPECT_THAT(s.seen.errors(), ::testing::ElementsAre(HasSubstr("timeout")));
  }
  {
    SCOPED_TRACE("a body that trickles in for longer than the progress deadline is read whole");
    RawConnection c(s.port());
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 12\r\n\r\n");
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(100ms);
      c.send("x");
    }
    EXPECT_THAT(c.read(5s, "\r\n\r\n12").data, ::testing::EndsWith("\r\n\r\n12"));
  }
  {
    SCOPED_TRACE("the server's own work between reads and writes is not the client standing still");
    RawConnection c(s.port());
    c.send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_THAT(c.read(5s, "done").data, ::testing::EndsWith("\r\n\r\ndone"));
  }
}

TEST(HttpShutdown, IdleConnectionsOnEveryThreadCloseAtOnceAndAnOpenRequestRunsIntoTheDeadline) {
  {
    // Idle for longer than the test takes: closed by the shutdown, not by their own timeout. The shutdown's
    // deadline is as far away, so that a shutdown that waited for it is told from one that closed them at once
    // however slowly the machine runs.
    http::ServerOptions options = LocalServer::shortTimeouts();
    options.idleTimeout = 60s;
    LocalServer s(options);
    std::vector<RawConnection> idle;
    for (int i = 0; i < 6; ++i) {
      idle.emplace_back(s.port());
      idle.back().send(get("/hello"));
      ASSERT_THAT(idle.back().read(5s, kHello).data, HasSubstr(kHello));
    }
    const auto start = Clock::now();
    EXPECT_TRUE(s.server().stop(start + 60s));
    EXPECT_LT(Clock::now() - start, 20s);
    for (auto& c : idle) EXPECT_TRUE(c.read(10s).closed);
  }
  {
    LocalServer s;
    RawConnection busy(s.port());
    busy.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
    ASSERT_TRUE(waitUntilServerHasRead(s.port(), busy));  // the request has started
    const auto done = s.server().stop(Clock::now() + 300ms);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "context deadline exceeded");
    EXPECT_EQ(done.error().code, std::errc::timed_out);
    EXPECT_TRUE(busy.read(2s).closed);
  }
}

TEST(HttpConnections, TheLastConnectionToCloseTellsTheProgramTheServerIsIdle) {
  std::atomic<int> idle{0};
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.idleTimeout = 30s;  // the connections stay open until the test closes them
  options.onIdle = [&idle] { ++idle; };
  LocalServer s(options);
  auto first = std::make_unique<RawConnection>(s.port());
  auto second = std::make_unique<RawConnection>(s.port());
  for (auto* c : {first.get(), second.get()}) {
    c->send(get("/hello"));
    ASSERT_THAT(c->read(5s, kHello).data, HasSubstr(kHello));
  }
  const int firstPort = first->localPort();
  first.reset();
  // The other connection is still open: the server is not idle once it has closed the first.
  ASSERT_TRUE(waitUntilServerClosed(s.port(), firstPort));
  EXPECT_EQ(idle.load(), 0);
  second.reset();
  qs::testing::eventually([&] { return idle.load() != 0; }, 5s);
  EXPECT_EQ(idle.load(), 1);
}

}  // namespace
}  // namespace qs::testing
