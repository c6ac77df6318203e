#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "http/certificate_source.h"
#include "http/http.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qs {
class EventLog;
}  // namespace qs

namespace qs::http {

// Proof that a connection was admitted; the release runs exactly once, when the connection is gone.
class ConnectionTicket {
 public:
  ConnectionTicket() = default;
  explicit ConnectionTicket(std::function<void()> release) : release_(std::move(release)) {}
  ConnectionTicket(ConnectionTicket&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
  ConnectionTicket& operator=(ConnectionTicket&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::move(o.release_);
      o.release_ = nullptr;
    }
    return *this;
  }
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ~ConnectionTicket() { reset(); }
  void reset() {
    if (auto f = std::move(release_)) {
      release_ = nullptr;
      f();
    }
  }

 private:
  std::function<void()> release_;
};

// Sees every accepted socket, by the host part of its peer address, before anything is read from it.
// Returning nothing closes the socket unread.
using Admission = std::function<std::optional<ConnectionTicket>(const std::string& host)>;

// A failed TLS handshake: the peer's "host:port", its class where the server can tell, and the TLS layer's
// text for it.
struct HandshakeFailure {
  std::string remoteAddress;
  std::string host;
  HandshakeErrc kind = HandshakeErrc::Other;
  std::string errorText;
};
using HandshakeFailureSink = std::function<void(const HandshakeFailure&)>;

struct ServerOptions {
  std::string port;  // text; ":" + port means every interface, IPv4 and IPv6
  std::string host;  // an IP address to listen on alone; empty: every interface
  // Deadlines of each exchange: the request header from its first byte (a new connection's first one from the
  // accept, or from the end of its TLS handshake, which has a header timeout of its own), the whole request
  // body, the whole answer, and, when not zero, the longest time its transfer may stand still.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds readTimeout = std::chrono::hours(4);
  std::chrono::nanoseconds writeTimeout = std::chrono::hours(4);
  std::chrono::nanoseconds progressTimeout{0};
  // A progress window in which fewer bytes than this moved counts as standing still.
  std::uint64_t progressMinBytes = 1;
  // The connection's own deadline: waiting for its next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  std::size_t maxHeaderBytes = 1 << 20;
  std::optional<TlsSettings> tls;    // none: plain HTTP
  HandshakeFailureSink onHandshakeFailure;  // TLS only
  // Where a handler or a connection's task that failed with an exception is reported, with an ERROR line;
  // none: a line on standard error.
  EventLog* log = nullptr;
  // Called on the server's own thread once the server has had no connection for a couple of seconds, so that the
  // program may give back what a burst of connections left in its heaps. Must not block.
  std::function<void()> onIdle;
  // Accepted connections are placed on these, each run by its own single thread: a client's connections together
  // on a few, new clients on the least loaded (worker_placement.h); empty: the server's own io_context.
  std::vector<boost::asio::io_context*> workers;
};

// One listening server. The program owns the accept loop, which runs on the server's io_context; each
// connection is a coroutine on one of the worker contexts. Thread-safe.
class Server {
 public:
  Server(boost::asio::io_context& io, ServerOptions options, Handler handler, Admission admission);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. A failure keeps the socket layer's code (EADDRINUSE, ...; invalid_argument for a
  // port text that is no port), and its message names what failed ("listen tcp :abc: unknown port").
  Result<void> listen();
  // Starts accepting. Accept failures are retried after a pause, so a burst of EMFILE never stops serving.
  void start();
  // Stops accepting, closes idle connections, lets open requests finish until the deadline, then closes the
  // rest. Fails with std::errc::timed_out ("context deadline exceeded") when the deadline passed with requests
  // still open.
  Result<void> stop(std::chrono::steady_clock::time_point deadline);
  // The port actually bound (useful when the port text was "0").
  std::uint16_t boundPort() const;

  struct Impl;  // server_impl.h

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qs::http
