#pragma once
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

namespace qs::testing::local_http {

// The names every test of the in-process server uses, brought in with the server itself.
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

inline const std::string kHello = "hello\n";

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

inline asio::awaitable<void> hello(http::Exchange& ex) {
  http::Response head;
  head.set("Content-Type", "text/plain; charset=utf-8");
  co_await ex.respond(head, kHello);
}

// Reads the whole body and answers with its length; a failed read is recorded and answered with a 400.
inline asio::awaitable<void> echoLength(http::Exchange& ex, Seen& seen) {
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
inline asio::awaitable<void> inspect(http::Exchange& ex) {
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
inline asio::awaitable<void> throwBeforeAnswer(http::Exchange&) {
  throw std::runtime_error("broken handler");
  co_return;
}
inline asio::awaitable<void> throwMidAnswer(http::Exchange& ex) {
  co_await ex.startBody(http::Response{}, 10);
  co_await ex.writeBody(std::span<const char>("abc", 3));
  throw std::runtime_error("broken handler");
}

// Sets a Date field of its own, which the server's own Date replaces.
inline asio::awaitable<void> ownDate(http::Exchange& ex) {
  http::Response head;
  head.set("date", "Thu, 01 Jan 1970 00:00:00 GMT");
  co_await ex.respond(head, kHello);
}

// Reads the body, then works for a second (as a handler does while a payload is synced) before it answers.
inline asio::awaitable<void> slowAfterBody(http::Exchange& ex) {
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
inline std::optional<Clock::duration> closesAfter(RawConnection& c, Clock::time_point from) {
  const auto r = c.read(5s);
  if (!r.closed) return std::nullopt;
  return Clock::now() - from;
}

inline std::string get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

}  // namespace qs::testing::local_http
