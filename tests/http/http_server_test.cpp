// The HTTP layer on its own: a server in this process with short timeouts, two connection threads and a few
// test handlers, driven over raw sockets so every byte on the wire is visible.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/http_date.h"
#include "support/raw_connection.h"
#include "support/running_contexts.h"
#include "support/tcp_sockets.h"
#include "support/eventually.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string kHello = "hello\n";

struct Seen {
  std::mutex mutex;
  std::vector<std::string> bodyErrors;
  void add(std::string text) {
    std::lock_guard lock(mutex);
    bodyErrors.push_back(std::move(text));
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex);
    return bodyErrors;
  }
};

asio::awaitable<void> hello(http::Exchange& ex) {
  http::Response head;
  head.set("Content-Type", "text/plain; charset=utf-8");
  co_await ex.respond(head, kHello);
}

// Reads the whole body and answers with its length; a failed read is recorded and answered with a 400.
asio::awaitable<void> echoLength(http::Exchange& ex, Seen& seen) {
  std::vector<char> buffer(4096);
  std::uint64_t total = 0;
  for (;;) {
    const http::ReadResult r = co_await ex.readBody(buffer);
    if (r.error) {
      seen.add(r.error.message());
      co_await ex.respond(http::textError(400, "body failed"));
      co_return;
    }
    if (r.bytes == 0) break;
    total += r.bytes;
  }
  co_await ex.respond(http::Response{}, std::to_string(total));
}

// Answers with what the handler was given: method, target and its parts, every field in order (looked at after
// the body, which must not change them), then the body.
asio::awaitable<void> inspect(http::Exchange& ex) {
  std::string body;
  std::vector<char> buffer(1000);  // smaller than the bodies below, so a body takes several reads
  for (;;) {
    const http::ReadResult got = co_await ex.readBody(buffer);
    if (got.error) {
      co_await ex.respond(http::textError(400, got.error.message()));
      co_return;
    }
    if (got.bytes == 0) break;
    body.append(buffer.data(), got.bytes);
  }
  const http::Request& r = ex.request();
  std::string text = r.method + " " + r.target + " path=" + r.path + " query=" + r.rawQuery + "\n";
  for (const http::Header& h : r.headers) text += h.name + ": " + h.value + "\n";
  co_await ex.respond(http::Response{}, text + body);
}

// Fails before answering, or after some of a 10-byte answer went out.
asio::awaitable<void> throwBeforeAnswer(http::Exchange&) {
  throw std::runtime_error("broken handler");
  co_return;
}
asio::awaitable<void> throwMidAnswer(http::Exchange& ex) {
  co_await ex.startBody(http::Response{}, 10);
  co_await ex.writeBody(std::span<const char>("abc", 3));
  throw std::runtime_error("broken handler");
}

// Sets a Date field of its own, which the server's own Date replaces.
asio::awaitable<void> ownDate(http::Exchange& ex) {
  http::Response head;
  head.set("date", "Thu, 01 Jan 1970 00:00:00 GMT");
  co_await ex.respond(head, kHello);
}

// Reads the body, then works for a second (as a handler does while a payload is synced) before it answers.
asio::awaitable<void> slowAfterBody(http::Exchange& ex) {
  std::vector<char> buffer(4096);
  while ((co_await ex.readBody(buffer)).bytes > 0) {
  }
  asio::steady_timer work(co_await asio::this_coro::executor, 1s);
  co_await work.async_wait(asio::use_awaitable);
  co_await ex.respond(http::Response{}, "done");
}

class LocalServer {
 public:
  explicit LocalServer(http::ServerOptions options = shortTimeouts()) {
    routes_.add("/hello", hello);
    routes_.add("/throw-before", throwBeforeAnswer);
    routes_.add("/throw-mid", throwMidAnswer);
    routes_.add("/inspect", inspect);
    routes_.add("/slow", slowAfterBody);
    routes_.add("/own-date", ownDate);
    routes_.add("/echo", [this](http::Exchange& ex) { return echoLength(ex, seen); });
    options.port = "0";
    options.workers = {&workers_[0], &workers_[1]};
    server_ = std::make_unique<http::Server>(main_, options, [this](http::Exchange& ex) { return routes_(ex); },
                                             nullptr);
    if (auto listened = server_->listen(); !listened) throw std::runtime_error(listened.error().message());
    server_->start();
    threads_.run({&main_, &workers_[0], &workers_[1]});
  }
  // After the shutdown every context runs out of work by itself; nothing of the server is left in a context
  // when the contexts go.
  ~LocalServer() {
    server_->stop(Clock::now() + 2s);
    threads_.stop();
  }

  static http::ServerOptions shortTimeouts() {
    http::ServerOptions o;
    o.headerTimeout = 400ms;
    o.idleTimeout = 700ms;
    o.readTimeout = 1s;
    return o;
  }

  int port() const { return server_->boundPort(); }
  http::Server& server() { return *server_; }
  Seen seen;

 private:
  asio::io_context main_;
  asio::io_context workers_[2];
  http::Router routes_;
  std::unique_ptr<http::Server> server_;
  RunningContexts threads_;
};

// How long the server takes to close a connection after `from`; nullopt when it is still open after 5 s.
std::optional<Clock::duration> closesAfter(RawConnection& c, Clock::time_point from) {
  const auto r = c.read(5s);
  if (!r.closed) return std::nullopt;
  return Clock::now() - from;
}

std::string get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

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

TEST(HttpAnswers, AHandlerThatThrowsGetsA500OrEndsItsCutShortAnswer) {
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.idleTimeout = 30s;
  LocalServer s(options);
  {
    SCOPED_TRACE("nothing sent yet: a 500, and the connection closes");
    RawConnection c(s.port());
    c.send(get("/throw-before"));
    const auto r = c.read(5s);
    EXPECT_THAT(r.data, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_THAT(r.data, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(r.closed);
  }
  {
    SCOPED_TRACE("part of the answer sent: the connection closes instead of waiting for the next request");
    RawConnection c(s.port());
    c.send(get("/throw-mid"));
    const auto start = Clock::now();
    const auto r = c.read(15s);
    EXPECT_TRUE(r.closed);
    EXPECT_THAT(r.data, ::testing::EndsWith("\r\n\r\nabc"));
    EXPECT_LT(Clock::now() - start, 10s);  // well inside the idle timeout
  }
}

TEST(HttpAnswers, WireFormOfAnswersAndConnectionReuse) {
  LocalServer s;
  const std::string helloHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\n";
  {
    SCOPED_TRACE("two pipelined requests in one packet, answered in order on the same connection");
    RawConnection c(s.port());
    c.send(get("/hello") + get("/nope"));
    const auto r = c.read(5s, "404 page not found\n");
    EXPECT_EQ(withoutDates(r.data), helloHead + kHello +
                          "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  }
  {
    SCOPED_TRACE("a request sent one byte at a time");
    RawConnection c(s.port());
    for (char ch : get("/hello")) c.send(std::string(1, ch));
    EXPECT_EQ(withoutDates(c.read(5s, kHello).data), helloHead + kHello);
  }
  {
    SCOPED_TRACE("HEAD: the length of the body that GET would send, and no body");
    RawConnection c(s.port());
    c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello"));
    EXPECT_EQ(withoutDates(c.read(5s, kHello).data), helloHead + helloHead + kHello);
  }
  {
    SCOPED_TRACE("a client that asks to close, and an HTTP/1.0 client, get Connection: close and a close");
    for (const std::string& request : {get("/hello", "Connection: close\r\n"),
                                      std::string("GET /hello HTTP/1.0\r\n\r\n")}) {
      RawConnection c(s.port());
      c.send(request);
      const auto r = c.read(5s);
      EXPECT_TRUE(r.closed);
      EXPECT_EQ(withoutDates(r.data), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 6\r\nConnection: close\r\n\r\n" + kHello);
    }
  }
  {
    SCOPED_TRACE("a body of declared length, partly in the header's packet");
    RawConnection c(s.port());
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\n" + std::string(3000, 'a'));
    c.send(std::string(7000, 'b') + get("/hello"));
    const auto r = c.read(5s, kHello);
    EXPECT_THAT(withoutDates(r.data),
                StartsWith("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n10000HTTP/1.1 200 OK\r\n"));
  }
}

TEST(HttpRequests, FieldsAndBodiesReachTheHandlerAsSent) {
  LocalServer s;
  // Only the fields and body of the request they answer: each connection serves two requests in a row, the
  // second with fewer fields than the first.
  const std::string plain = "GET /inspect HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string plainText = "GET /inspect path=/inspect query=\nHost: t\n";
  std::string chunkedBody;
  for (int i = 0; i < 2500; ++i) chunkedBody += static_cast<char>('a' + i % 26);
  const struct {
    std::string name;
    std::vector<std::string> packets;
    std::string seen;            // what the handler of the first request was given
    std::string interim = "";    // sent before the first answer
  } cases[] = {
      {"fields keep their order, spelling and repeats; an unknown method and the query as sent",
       {"BREW /inspect?a=1&b=%20 HTTP/1.1\r\nHost: t\r\nx-lower: one\r\nX-Lower: two\r\nACCEPT:  */* \r\n\r\n" +
        plain},
       "BREW /inspect?a=1&b=%20 path=/inspect query=a=1&b=%20\nHost: t\nx-lower: one\nX-Lower: two\nACCEPT: */*\n"},
      {"a chunked body split across packets, with a chunk extension and a trailer",
       {"POST /inspect HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhel",
        "lo\r\n9c4\r\n" + chunkedBody + "\r\n0\r\nX-Trailer: t\r\n\r\n" + plain},
       "POST /inspect path=/inspect query=\nHost: t\nTransfer-Encoding: chunked\nhello" + chunkedBody},
      {"a client that waits for 100 Continue before its body",
       {"PUT /inspect HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", "body" + plain},
       "PUT /inspect path=/inspect query=\nHost: t\nExpect: 100-continue\nContent-Length: 4\nbody",
       "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  const auto answer = [](const std::string& text) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.port());
    for (const std::string& packet : c.packets) {
      conn.send(packet);
      ASSERT_TRUE(waitUntilServerHasRead(s.port(), conn));  // each packet a read of its own
    }
    const std::string last = answer(plainText);
    EXPECT_EQ(withoutDates(conn.read(5s, last).data), c.interim + answer(c.seen) + last);
  }
}

// A keep-alive connection waits for its next request on epoll alone once a read has emptied its socket; an
// end of stream that came in the same read as the request raises no further event, and must still close the
// connection well before the idle timeout.
TEST(HttpAnswers, AClientThatStopsSendingIsClosedPromptlyAndAQuietOneStillAnswered) {
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.idleTimeout = 30s;
  LocalServer s(options);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\n" + kHello;
  for (const std::string& requests : {get("/hello"), get("/hello") + get("/hello")}) {
    SCOPED_TRACE(requests.size());
    RawConnection c(s.port());
    c.send(requests);
    c.finishSending();
    const auto sent = Clock::now();
    const auto r = c.read(15s);
    EXPECT_TRUE(r.closed);
    EXPECT_LT(Clock::now() - sent, 10s);
    EXPECT_EQ(withoutDates(r.data), requests.size() > get("/hello").size() ? answer + answer : answer);
  }
  {
    SCOPED_TRACE("requests after pauses longer than the server's check of a waiting connection");
    RawConnection c(s.port());
    for (int i = 0; i < 3; ++i) {
      c.send(get("/hello"));
      EXPECT_EQ(withoutDates(c.read(5s, kHello).data), answer);
      std::this_thread::sleep_for(300ms);
    }
    c.finishSending();
    const auto sent = Clock::now();
    EXPECT_TRUE(c.read(15s).closed);
    EXPECT_LT(Clock::now() - sent, 10s);
  }
}

TEST(HttpAnswers, MalformedAndOversizedHeadersAreRefused) {
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.maxHeaderBytes = 8 * 1024;
  LocalServer s(options);
  const struct {
    std::string request;
    std::string answerStart;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"this is not http\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /hello HTTP/1.1\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawConnection conn(s.port());
    conn.send(c.request);
    const auto r = conn.read(5s);
    EXPECT_TRUE(r.closed);
    EXPECT_THAT(r.data, StartsWith(c.answerStart));
  }
}

TEST(HttpAnswers, EveryAnswerCarriesOneDateOfNow) {
  http::ServerOptions options = LocalServer::shortTimeouts();
  options.maxHeaderBytes = 8 * 1024;
  LocalServer s(options);
  const struct {
    std::string name;
    std::string request;
    std::string answerStart;
  } cases[] = {
      {"an answer", get("/hello"), "HTTP/1.1 200 OK\r\n"},
      {"the head of one", "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"not found", get("/nope"), "HTTP/1.1 404 Not Found\r\n"},
      {"a handler that failed", get("/throw-before"), "HTTP/1.1 500 Internal Server Error\r\n"},
      {"a handler with a Date of its own", get("/own-date"), "HTTP/1.1 200 OK\r\n"},
      {"a header too large", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a request that cannot be parsed", "this is not http\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.port());
    conn.send(c.request);
    const std::string data = conn.read(5s, "\r\n\r\n").data;
    EXPECT_THAT(data, StartsWith(c.answerStart));
    EXPECT_TRUE(datedNow(data.substr(0, data.find("\r\n\r\n") + 2))) << data;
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
