#include "core/http/server.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <array>
#include <charconv>
#include <future>
#include <thread>
#include <list>
#include <vector>

#include "core/http/read_readiness.h"
#include "core/http/request_parser.h"

namespace qs::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using steady = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// For plain sockets: Asio resumes the waiting coroutine directly, without the extra coroutine frame per operation that
// use_awaitable adds. Beast's streams do not take it.
constexpr auto deferTuple = asio::as_tuple(asio::deferred);
constexpr std::size_t kBodyReadBytes = 64 * 1024;

std::string hostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return std::string(address);
    if (close + 1 < address.size() && address[close + 1] != ':') return std::string(address);
    return std::string(address.substr(1, close - 1));
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::string(address);
  if (address.find(':') != colon) return std::string(address);  // bare IPv6 without port
  return std::string(address.substr(0, colon));
}

bool isLoopback(std::string_view host) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

namespace {

// IPv4 peers of a dual-stack socket always appear in dotted form: addresses are exact table keys.
asio::ip::address plainAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = plainAddress(ep.address());
  std::string text;
  if (a.is_v6()) {
    text.append("[").append(a.to_string()).append("]");
  } else {
    text = a.to_string();
  }
  return text.append(":").append(std::to_string(ep.port()));
}

// The monotonic clock at its cheap, few-millisecond resolution: connection deadlines are checked only every
// sweep interval anyway, and they are moved several times per request.
steady::time_point coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return steady::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// What the connection's own thread and the server share about one connection. Only that thread touches it:
// the sweeper and shutdown run there too.
struct SessionControl {
  std::function<void()> close;
  bool active = false;  // a request is being read or answered
  steady::time_point deadline = steady::time_point::max();
  bool timedOut = false;
  void expireAfter(std::chrono::nanoseconds d) { deadline = coarseNow() + d; }
  // A plain connection waiting for its next request on epoll alone, without a read that saw its socket empty
  // (see read_readiness.h). An end of stream that arrived with the last request raises no further epoll
  // event, so the sweeper checks such a wait once, and `recheck` wakes the session if there is something to
  // read after all.
  bool unverifiedWait = false;
  steady::time_point waitingSince;
  bool woken = false;
  std::function<void()> recheck;
};

// How often the connections of a thread are checked against their deadlines. One coarse sweep per thread
// replaces a timer armed and cancelled around every socket operation.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);

// A connection closed by its deadline reports a timeout, whatever the aborted operation said.
boost::system::error_code orTimeout(const SessionControl& control, const boost::system::error_code& ec) {
  if (ec && control.timedOut) return beast::error::timeout;
  return ec;
}

std::error_code toStd(const boost::system::error_code& ec) { return ec; }

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // One per io_context that runs connections: its connections and their deadline sweep, touched only on that
  // context's thread.
  struct Worker {
    explicit Worker(asio::io_context& c) : io(c), sweeper(c) {}
    asio::io_context& io;
    std::list<SessionControl*> sessions;
    asio::steady_timer sweeper;
    bool sweeping = false;
  };

  Impl(asio::io_context& i, ServerOptions o, Handler h, Admission a)
      : io(i), opts(std::move(o)), handler(std::move(h)), admission(std::move(a)) {
    if (opts.workers.empty()) opts.workers.push_back(&io);
    for (asio::io_context* w : opts.workers) workers.push_back(std::make_unique<Worker>(*w));
  }

  asio::io_context& io;
  ServerOptions opts;
  Handler handler;
  Admission admission;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t nextWorker = 0;  // accept loop only
  std::atomic<std::size_t> liveSessions{0};

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket sock, ConnectionTicket ticket, std::string remote, std::string host,
                          Worker& worker);
  template <class Stream>
  awaitable<void> serve(Stream& stream, beast::flat_buffer& buffer, SessionControl& control,
                        const std::string& remote, const std::string& host, bool secure);
  awaitable<bool> tlsHandshake(tcp::socket& socket, beast::flat_buffer& buffer, SessionControl& control,
                               const std::string& remote, const std::string& host,
                               std::unique_ptr<beast::ssl_stream<tcp::socket>>& out);

  // On the worker's thread.
  std::list<SessionControl*>::iterator join(Worker& w, SessionControl& control) {
    w.sessions.push_back(&control);
    if (!w.sweeping) {
      w.sweeping = true;
      armSweep(w);
    }
    return std::prev(w.sessions.end());
  }
  void armSweep(Worker& w) {
    w.sweeper.expires_after(kSweepInterval);
    w.sweeper.async_wait([self = shared_from_this(), &w](const boost::system::error_code&) {
      if (w.sessions.empty()) {
        w.sweeping = false;
        return;
      }
      const auto now = coarseNow();
      for (SessionControl* c : w.sessions) {
        if (c->deadline <= now) {
          c->deadline = steady::time_point::max();
          c->timedOut = true;
          if (c->close) c->close();
          continue;
        }
        // Only waits that outlast a sweep interval are checked: a busy connection's next request nearly
        // always comes sooner, and an idle one is checked once.
        if (c->unverifiedWait && now - c->waitingSince >= kSweepInterval) {
          c->unverifiedWait = false;
          if (c->recheck) c->recheck();
        }
      }
      self->armSweep(w);
    });
  }
  void closeSessions(bool idleOnly) {
    for (auto& worker : workers) {
      asio::post(worker->io, [self = shared_from_this(), w = worker.get(), idleOnly] {
        // Closing only cancels operations; no session leaves the list while this loop runs.
        for (SessionControl* c : w->sessions)
          if ((!idleOnly || !c->active) && c->close) c->close();
      });
    }
  }
};

namespace {

// "HTTP/1.1 <status> <reason>", the fields in order, then the length and the connection's fate: the head
// the response types of the HTTP library would write, built in one piece instead of field by field.
void serializeHead(std::string& out, const Response& head, std::uint64_t contentLength, bool close) {
  using namespace std::string_view_literals;
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(head.status));
  char status[16];
  const auto statusEnd = std::to_chars(status, status + sizeof status, head.status).ptr;
  char length[24];
  const auto lengthEnd = std::to_chars(length, length + sizeof length, contentLength).ptr;
  constexpr auto kVersion = "HTTP/1.1 "sv, kLength = "Content-Length: "sv, kClose = "Connection: close\r\n"sv;
  // Sized first and filled in place: one pass over the pieces instead of a capacity check per append.
  std::size_t size = kVersion.size() + static_cast<std::size_t>(statusEnd - status) + 1 + reason.size() + 2 +
                     kLength.size() + static_cast<std::size_t>(lengthEnd - length) + 2 + (close ? kClose.size() : 0) +
                     2;
  for (const Header& h : head.headers) size += h.name.size() + 2 + h.value.size() + 2;
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  put(kVersion);
  put({status, statusEnd});
  put(" "sv);
  put({reason.data(), reason.size()});
  put("\r\n"sv);
  for (const Header& h : head.headers) {
    put(h.name);
    put(": "sv);
    put(h.value);
    put("\r\n"sv);
  }
  put(kLength);
  put({length, lengthEnd});
  put("\r\n"sv);
  if (close) put(kClose);
  put("\r\n"sv);
}

template <class Stream>
class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
               const Request& request, std::string& headText, Server::Impl& server, SessionControl& control,
               steady::time_point start, bool clientKeepsAlive)
      : stream_(stream), buffer_(buffer), parser_(parser), request_(request), headText_(headText), server_(server),
        control_(control), readDeadline_(start + server.opts.readTimeout), clientKeepsAlive_(clientKeepsAlive) {
    headOnly_ = request_.method == "HEAD";
    expectContinue_ = parser_.version() >= 11 && parser_.expectsContinue();
    if (!parser_.chunked() && parser_.content_length() && !parser_.is_done())
      directRemaining_ = *parser_.content_length();
  }

  using Exchange::respond;
  const Request& request() const override { return request_; }

  void limitBody(std::uint64_t maxBytes) override {
    limit_ = maxBytes;
    parser_.body_limit(maxBytes);
  }

  awaitable<ReadResult> readBody(std::span<char> out) override {
    if (tooLarge_) co_return ReadResult{0, BodyErrc::TooLarge};
    if (bodyDone() || out.empty()) co_return ReadResult{};
    if (limit_) {
      const auto declared = parser_.content_length();
      if (declared && *declared > *limit_) {
        tooLarge_ = true;
        close_ = true;
        co_return ReadResult{0, BodyErrc::TooLarge};
      }
    }
    control_.deadline = readDeadline_;
    if (expectContinue_ && !continueSent_ && !started_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), useTuple);
      if (ec) co_return ReadResult{0, toStd(orTimeout(control_, ec))};
    }
    if (directRemaining_) co_return co_await readDirect(out);
    // Chunked bodies go through the parser; a roomy buffer keeps its socket reads large.
    if (buffer_.capacity() < kBodyReadBytes) buffer_.reserve(kBodyReadBytes);
    for (;;) {
      parser_.bodyBuffer(out.data(), out.size());
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, useTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      ec = orTimeout(control_, ec);
      const std::size_t got = out.size() - parser_.bodyRoom();
      bodyBytes_ += got;
      if (ec == bhttp::error::body_limit || (limit_ && bodyBytes_ > *limit_)) {
        tooLarge_ = true;
        close_ = true;
        co_return ReadResult{0, BodyErrc::TooLarge};
      }
      if (ec) {
        close_ = true;
        if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof)
          co_return ReadResult{got, BodyErrc::Incomplete};
        co_return ReadResult{got, toStd(ec)};
      }
      if (got > 0 || parser_.is_done()) co_return ReadResult{got, {}};
    }
  }

  // A body of declared length is read straight into the caller's buffer: bytes that arrived with the
  // header first, then socket reads, with no copy through the parser.
  awaitable<ReadResult> readDirect(std::span<char> out) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *directRemaining_));
    std::size_t got = 0;
    if (buffer_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(out.data(), want), buffer_.data());
      buffer_.consume(got);
    } else {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data(), want), useTuple);
      got = n;
      if (ec && n == 0) {
        close_ = true;
        if (control_.timedOut) co_return ReadResult{0, toStd(orTimeout(control_, ec))};
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          co_return ReadResult{0, BodyErrc::Incomplete};
        co_return ReadResult{0, toStd(ec)};
      }
    }
    *directRemaining_ -= got;
    bodyBytes_ += got;
    co_return ReadResult{got, {}};
  }

  awaitable<std::error_code> respond(const Response& head, std::string_view body) override {
    started_ = true;
    control_.expireAfter(server_.opts.writeTimeout);
    if (!keepAlive()) close_ = true;
    serializeHead(headText_, head, body.size(), close_);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(headText_),
                                                     asio::buffer(body.data(), headOnly_ ? 0 : body.size())};
    boost::system::error_code ec;
    const std::size_t sent = sendNow(buffers, ec);
    if (!ec && sent < asio::buffer_size(buffers)) ec = co_await sendRest(buffers, sent);
    if (ec) close_ = true;
    co_return toStd(orTimeout(control_, ec));
  }

  awaitable<std::error_code> startBody(const Response& head, std::uint64_t contentLength) override {
    started_ = true;
    control_.expireAfter(server_.opts.writeTimeout);
    writeDeadline_ = control_.deadline;
    if (!keepAlive()) close_ = true;
    serializeHead(headText_, head, contentLength, close_);
    const asio::const_buffer text = asio::buffer(headText_);
    boost::system::error_code ec;
    const std::size_t sent = sendNow(text, ec);
    if (!ec && sent < text.size()) ec = co_await sendRest(text, sent);
    if (ec) close_ = true;
    co_return toStd(orTimeout(control_, ec));
  }

  awaitable<std::error_code> writeBody(std::span<const char> data) override {
    if (headOnly_) co_return std::error_code{};
    control_.deadline = writeDeadline_;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), useTuple);
    if (ec) close_ = true;
    co_return toStd(orTimeout(control_, ec));
  }

  awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t& sent) override {
    sent = 0;
    if (headOnly_) co_return std::error_code{};
    control_.deadline = writeDeadline_;
    std::error_code result;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      result = co_await sendFileZeroCopy(fd, offset, count, sent);
    } else {
      result = co_await sendFileChunked(fd, offset, count, sent);
    }
    if (result) close_ = true;
    co_return result;
  }

  void closeAfterResponse() override { close_ = true; }

  bool started() const { return started_; }
  // The connection can carry another request only when this one was read whole and answered whole.
  bool reusable() const { return !close_ && bodyDone() && clientKeepsAlive_ && started_; }

 private:
  bool keepAlive() const {
    return !close_ && !server_.stopping.load() && clientKeepsAlive_ && bodyDone();
  }

  bool bodyDone() const { return directRemaining_ ? *directRemaining_ == 0 : parser_.is_done(); }

  // A small answer nearly always fits the socket's send buffer: on plain TCP it is sent at once (the socket is
  // non-blocking) without a further task, and sendRest suspends only for what did not fit. Returns the bytes
  // that went out; ec is set only for a failure, not for a full send buffer.
  template <class Buffers>
  std::size_t sendNow(const Buffers& buffers, boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      const std::size_t n = stream_.write_some(buffers, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      return n;
    } else {
      return 0;
    }
  }
  template <class Buffers>
  awaitable<boost::system::error_code> sendRest(const Buffers& buffers, std::size_t from) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(from);
    auto [ec, n] = co_await asio::async_write(stream_, rest, useTuple);
    co_return ec;
  }

  awaitable<std::error_code> sendFileZeroCopy(int fd, std::uint64_t offset, std::uint64_t count,
                                             std::uint64_t& sent) {
    // The session made the socket non-blocking before the first request.
    auto& sock = beast::get_lowest_layer(stream_);
    off_t off = static_cast<off_t>(offset);
    std::error_code result;
    while (sent < count) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1ULL << 30));
      const ssize_t n = ::sendfile(sock.native_handle(), fd, &off, want);
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [werr] = co_await sock.async_wait(tcp::socket::wait_write, useTuple);
        if (control_.timedOut) {
          result = std::make_error_code(std::errc::timed_out);
          break;
        }
        if (werr) {
          result = toStd(werr);
          break;
        }
        continue;
      }
      result = n == 0 ? std::error_code(BodyErrc::Incomplete) : std::error_code(errno, std::system_category());
      break;
    }
    co_return result;
  }

  awaitable<std::error_code> sendFileChunked(int fd, std::uint64_t offset, std::uint64_t count,
                                            std::uint64_t& sent) {
    constexpr std::size_t kChunk = 256 * 1024;
    std::vector<char> chunk(kChunk);
    while (sent < count) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, kChunk));
      const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset + sent));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) co_return std::error_code(errno, std::system_category());
      if (n == 0) co_return std::error_code(BodyErrc::Incomplete);
      auto [ec, w] = co_await asio::async_write(stream_, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                                useTuple);
      sent += w;
      if (ec) co_return toStd(orTimeout(control_, ec));
    }
    co_return std::error_code{};
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const Request& request_;
  std::string& headText_;  // the connection's, reused for every answer
  Server::Impl& server_;
  SessionControl& control_;
  steady::time_point readDeadline_;
  steady::time_point writeDeadline_ = steady::time_point::max();
  bool clientKeepsAlive_;  // the header asked for (or, in HTTP/1.1, did not refuse) a persistent connection
  std::optional<std::uint64_t> limit_;
  std::optional<std::uint64_t> directRemaining_;  // set for bodies of declared length
  std::uint64_t bodyBytes_ = 0;
  bool headOnly_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool started_ = false;
  bool tooLarge_ = false;
  bool close_ = false;
};

template <class Stream>
awaitable<void> writeRaw(Stream& stream, std::string text) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), useTuple);
  (void)ec;
  (void)n;
}

// Half-closes, then reads and discards briefly, so a client still sending a body it was refused sees the
// answer instead of a connection reset.
template <class Stream>
awaitable<void> lingeringClose(Stream& stream, SessionControl& control) {
  auto& low = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  low.shutdown(tcp::socket::shutdown_send, ec);
  control.expireAfter(std::chrono::milliseconds(500));
  std::vector<char> sink(16 * 1024);
  std::size_t total = 0;
  while (total < (4u << 20)) {
    auto [rec, n] = co_await low.async_read_some(asio::buffer(sink), useTuple);
    if (rec) break;
    total += n;
  }
  low.close(ec);
}

// Socket reads for a request header: whatever room the buffer has, at least 4 KiB, at most 64 KiB.
asio::mutable_buffer headerReadSpace(beast::flat_buffer& buffer) {
  const std::size_t room = buffer.capacity() - buffer.size();
  return buffer.prepare(std::clamp<std::size_t>(room, 4096, 64 * 1024));
}

// What one request needs while it is read and answered. Kept per thread rather than per connection: the state
// the last request on a thread gave back is the first the next one takes, so with a thousand keep-alive
// connections it is still in the cache, and an idle connection holds none. Strings and the header list keep
// their storage from request to request.
struct RequestState {
  std::optional<RequestParser> parser;  // a parser serves one message only
  Request request;
  std::string headText;
};

class RequestStates {
 public:
  static std::unique_ptr<RequestState> take() {
    if (gone_ || spares_.list.empty()) return std::make_unique<RequestState>();
    auto state = std::move(spares_.list.back());
    spares_.list.pop_back();
    return state;
  }
  static void giveBack(std::unique_ptr<RequestState> state) {
    if (gone_ || spares_.list.size() >= kMaxSpares || !small(*state)) return;
    state->parser.reset();
    spares_.list.push_back(std::move(state));
  }

 private:
  // More than a few only after many requests on one thread waited at once; those are freed.
  static constexpr std::size_t kMaxSpares = 16;
  // A state that held an unusually large header is freed too: a spare keeps its storage.
  static constexpr std::size_t kMaxSpareFields = 64;
  static constexpr std::size_t kMaxSpareBytes = 64 * 1024;
  static bool small(const RequestState& state) {
    const Request& r = state.request;
    if (r.headers.capacity() > kMaxSpareFields) return false;
    std::size_t bytes = state.headText.capacity() + r.method.capacity() + r.target.capacity() + r.path.capacity() +
                        r.rawQuery.capacity();
    for (const Header& h : r.headers) bytes += h.name.capacity() + h.value.capacity();
    return bytes <= kMaxSpareBytes;
  }
  struct Spares {
    std::vector<std::unique_ptr<RequestState>> list;
    ~Spares() { gone_ = true; }
  };
  static thread_local Spares spares_;
  static thread_local bool gone_;  // the thread's list is gone (thread exit): states are freed instead
};
thread_local RequestStates::Spares RequestStates::spares_;
thread_local bool RequestStates::gone_ = false;

// A request's hold on a state, from its first bytes to its end.
class RequestLease {
 public:
  RequestLease() = default;
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;
  ~RequestLease() {
    if (state_) RequestStates::giveBack(std::move(state_));
  }
  bool held() const { return state_ != nullptr; }
  RequestState& take() {
    state_ = RequestStates::take();
    return *state_;
  }
  RequestState* operator->() const { return state_.get(); }

 private:
  std::unique_ptr<RequestState> state_;
};

}  // namespace

template <class Stream>
awaitable<void> Server::Impl::serve(Stream& stream, beast::flat_buffer& buffer, SessionControl& control,
                                    const std::string& remote, const std::string& host, bool secure) {
  bool first = true;
  bool forceRead = false;  // the sweeper found input for a wait that trusted epoll alone
  for (;;) {
    control.active = false;
    if (stopping.load()) co_return;
    // A new connection has the header timeout for its first request; later ones wait idle first.
    bool idle = !first;
    first = false;
    if (idle) {
      control.expireAfter(opts.idleTimeout);
    } else {
      control.active = true;
      control.expireAfter(opts.headerTimeout);
    }
    RequestLease state;  // taken when the request's first bytes are in
    bool emptied = false;  // this request's last socket read left the socket's receive queue empty
    // The header is parsed from the buffer as bytes arrive; only a header that is not complete yet costs a
    // socket read.
    for (;;) {
      if (buffer.size() > 0) {
        if (!state.held()) {
          // Not eager: put() stops at the end of the header; the body is read later through the same parser.
          RequestState& fresh = state.take();
          auto& p = fresh.parser.emplace(fresh.request);
          p.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
          p.body_limit(boost::none);
        }
        if (idle) {
          idle = false;
          control.active = true;
          control.expireAfter(opts.headerTimeout);
        }
        boost::system::error_code pec;
        const std::size_t used = state->parser->put(buffer.data(), pec);
        buffer.consume(used);
        if (pec == bhttp::error::need_more) pec = {};
        if (pec == bhttp::error::header_limit) {
          co_await writeRaw(stream, std::string("HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                                "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                                                "431 Request Header Fields Too Large"));
          co_return;
        }
        if (pec) {
          co_await writeRaw(stream, std::string("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                                "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"));
          co_return;
        }
        if (state->parser->is_header_done()) break;
      }
      const auto space = headerReadSpace(buffer);
      boost::system::error_code ec;
      std::size_t n = 0;
      if constexpr (std::is_same_v<Stream, tcp::socket> && readiness::kAvailable) {
        // A read that can succeed at once is made here rather than by Asio, whose attempt would complete
        // through the scheduler: an epoll event handled meanwhile would make emptying the hint below unsafe.
        bool sawEmpty = false;
        if (forceRead || readiness::mayHaveData(stream)) {
          forceRead = false;
          n = stream.read_some(space, ec);
          sawEmpty = ec == asio::error::would_block || ec == asio::error::try_again;
          if (sawEmpty) {
            readiness::clearDataHint(stream);
            ec = {};
          }
        }
        if (n == 0 && !ec) {  // nothing read yet: wait for epoll
          control.unverifiedWait = !sawEmpty;
          if (!sawEmpty) control.waitingSince = coarseNow();
          auto [rec, got] = co_await stream.async_read_some(space, deferTuple);
          control.unverifiedWait = false;
          const bool woken = std::exchange(control.woken, false);
          if (woken && rec == asio::error::operation_aborted && !control.timedOut) {
            forceRead = true;
            continue;
          }
          ec = rec;
          n = got;
        }
      } else {
        auto [rec, got] = co_await stream.async_read_some(space, useTuple);
        ec = rec;
        n = got;
      }
      buffer.commit(n);
      // The peer left, the deadline passed or the server closed the connection: nothing to answer.
      if (ec && n == 0) co_return;
      emptied = n < space.size();
    }
    auto& parser = *state->parser;
    Request& request = state->request;
    const bool clientKeepsAlive = parser.keep_alive();
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // A short read emptied the socket, and a client that waits for this answer sends nothing before it:
      // the wait for its next request can rely on epoll. Not for a request with a body, whose reads have
      // long deadlines and no recheck.
      if (emptied && parser.is_done() && clientKeepsAlive) readiness::clearDataHint(stream);
    }
    const auto start = coarseNow();
    request.remoteAddress.assign(remote);
    request.peerHost.assign(host);
    request.secure = secure;
    ExchangeImpl<Stream> exchange(stream, buffer, parser, request, state->headText, *this, control, start,
                                  clientKeepsAlive);
    bool failed = false;
    try {
      co_await handler(exchange);
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed && !exchange.started()) {
      exchange.closeAfterResponse();
      const TextAnswer internal = textError(500, "Internal Server Error");
      co_await exchange.respond(internal.head, internal.body);
    }
    if (!exchange.reusable() || stopping.load()) {
      co_await lingeringClose(stream, control);
      co_return;
    }
  }
}

namespace {

constexpr std::size_t kTlsReadBufferBytes = 64 * 1024;

// The first bytes of an SSLv2-format CLIENT-HELLO: a two-byte record header with the high bit set, then
// message type 1.
bool looksLikeSSLv2Hello(std::span<const unsigned char> head) {
  return !head.empty() && (head[0] & 0x80) != 0 && (head.size() < 3 || head[2] == 0x01);
}

// A request line such as "GET / HTTP/1.1": a method token of capital letters and a space.
bool looksLikeHttpRequest(std::span<const unsigned char> head) {
  std::size_t i = 0;
  while (i < head.size() && i < 24 && head[i] >= 'A' && head[i] <= 'Z') ++i;
  return i > 0 && (i == head.size() || head[i] == ' ');
}

// The failure kinds that decide the class of a failed handshake are worded the way the filter expects; any
// other failure keeps the TLS layer's own text.
std::string handshakeErrorText(const boost::system::error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
      ec == asio::error::connection_reset)
    return "EOF";  // the peer hung up (or reset) before the handshake was through
  return ec.message();
}

}  // namespace

awaitable<bool> Server::Impl::tlsHandshake(tcp::socket& socket, beast::flat_buffer& buffer, SessionControl& control,
                                           const std::string& remote, const std::string& host,
                                           std::unique_ptr<beast::ssl_stream<tcp::socket>>& out) {
  auto report = [&](std::string text) {
    // Connections cut by our own shutdown are not the peer's fault.
    if (stopping.load()) return;
    if (opts.onHandshakeFailure) opts.onHandshakeFailure(HandshakeFailure{remote, host, std::move(text)});
  };
  // One deadline covers detection and handshake: a client that stalls anywhere before its first request
  // header is complete is dropped after the header timeout.
  control.expireAfter(opts.headerTimeout);
  auto [dec, isTls] = co_await beast::async_detect_ssl(socket, buffer, useTuple);
  if (dec) {
    report(handshakeErrorText(orTimeout(control, dec)));
    co_return false;
  }
  const std::span<const unsigned char> head(static_cast<const unsigned char*>(buffer.data().data()), buffer.size());
  // A record that starts like a handshake but fails detection goes to OpenSSL, which names what is wrong.
  if (!isTls && !(head.empty() || head[0] == 0x16)) {
    if (looksLikeSSLv2Hello(head)) {
      report("tls: unsupported SSLv2 handshake received");
      co_return false;
    }
    report("tls: first record does not look like a TLS handshake");
    if (looksLikeHttpRequest(head)) {
      // Someone typed http:// for an https:// address: say so in plain text.
      co_await writeRaw(socket, std::string("HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                            "Connection: close\r\n\r\n"
                                            "Client sent an HTTP request to an HTTPS server.\n"));
      co_await lingeringClose(socket, control);
    }
    co_return false;
  }
  out = std::make_unique<beast::ssl_stream<tcp::socket>>(std::move(socket), *opts.tls);
  // The plain socket is moved-from now: a shutdown or deadline during the handshake must close the socket
  // through the TLS stream.
  auto* tls = out.get();
  control.close = [tls] {
    boost::system::error_code ec;
    beast::get_lowest_layer(*tls).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*tls).close(ec);
  };
  auto [hec, used] = co_await out->async_handshake(asio::ssl::stream_base::server, buffer.data(), useTuple);
  buffer.consume(used);
  if (hec) {
    report(handshakeErrorText(orTimeout(control, hec)));
    co_return false;
  }
  co_return true;
}

awaitable<void> Server::Impl::session(tcp::socket sock, ConnectionTicket ticket, std::string remote,
                                      std::string host, Worker& worker) {
  auto self = shared_from_this();
  SessionControl control;
  const auto place = join(worker, control);
  try {
    beast::flat_buffer buffer;
    control.close = [&sock] {
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    };
    if (!opts.tls) {
      boost::system::error_code ec;
      sock.non_blocking(true, ec);  // lets small answers go out without a trip through the scheduler
      control.recheck = [&sock, &control] {
        char byte;
        const ssize_t r = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Data, an end of stream or an error: let the session read it.
        control.woken = true;
        boost::system::error_code cancelled;
        sock.cancel(cancelled);
      };
      if (!ec && !stopping.load()) co_await serve(sock, buffer, control, remote, host, false);
    } else {
      std::unique_ptr<beast::ssl_stream<tcp::socket>> tlsStream;
      const bool ok = co_await tlsHandshake(sock, buffer, control, remote, host, tlsStream);
      if (ok) {
        // Reads take at most the buffer's free space; left at its small starting size, a 16 KiB TLS record
        // would be handed up 512 bytes per completed read, each a trip through the scheduler.
        buffer.reserve(kTlsReadBufferBytes);
        co_await serve(*tlsStream, buffer, control, remote, host, true);
      }
    }
    control.close = nullptr;
    control.recheck = nullptr;
  } catch (const std::exception&) {
    control.close = nullptr;
    control.recheck = nullptr;
  }
  worker.sessions.erase(place);
  ticket.reset();
  --liveSessions;
}

awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    Worker& worker = *workers[nextWorker++ % workers.size()];
    auto [ec, sock] = co_await acceptor->async_accept(worker.io, useTuple);
    if (stopping.load() || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors or a transient failure: pause and try again instead of giving up serving.
      const std::string line = "http: Accept error: " + ec.message() + "; retrying in 100ms\n";
      [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(useTuple);
      continue;
    }
    boost::system::error_code rec;
    const auto peer = sock.remote_endpoint(rec);
    if (rec) continue;
    const std::string host = plainAddress(peer.address()).to_string();
    std::optional<ConnectionTicket> ticket = admission ? admission(host) : std::optional<ConnectionTicket>(ConnectionTicket{});
    if (!ticket) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    // Counted before the session starts, so a shutdown never misses a connection that is about to run.
    ++liveSessions;
    asio::co_spawn(worker.io, session(std::move(sock), std::move(*ticket), endpointText(peer), host, worker),
                   asio::detached);
  }
}

Server::Server(asio::io_context& io, ServerOptions options, Handler handler, Admission admission)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(handler), std::move(admission))) {}

Server::~Server() = default;

std::optional<std::string> Server::listen() {
  const std::string& text = impl_->opts.port;
  unsigned value = 0;
  const auto [ptr, perr] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || perr != std::errc{} || ptr != text.data() + text.size() || value > 65535)
    return "listen tcp :" + text + ": unknown port";
  auto& acc = impl_->acceptor.emplace(impl_->io);
  boost::system::error_code ec;
  auto openOn = [&](const tcp::endpoint& ep, bool dual) {
    ec = {};
    acc.open(ep.protocol(), ec);
    if (ec) return false;
    if (dual) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    ec = {};
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acc.close(ignored);
      return false;
    }
    return true;
  };
  const auto port = static_cast<std::uint16_t>(value);
  if (!openOn(tcp::endpoint(asio::ip::address_v6::any(), port), true)) {
    if (ec != asio::error::address_family_not_supported && ec != boost::system::errc::address_not_available)
      return "listen tcp :" + text + ": bind: " + ec.message();
    if (!openOn(tcp::endpoint(asio::ip::address_v4::any(), port), false))
      return "listen tcp :" + text + ": bind: " + ec.message();
  }
  impl_->port = acc.local_endpoint(ec).port();
  return std::nullopt;
}

void Server::start() { asio::co_spawn(impl_->acceptor->get_executor(), impl_->acceptLoop(), asio::detached); }

std::optional<std::string> Server::shutdown(steady::time_point deadline) {
  auto impl = impl_;
  impl->stopping = true;
  if (impl->acceptor) {
    // Shared: the post may run after a wait that gave up at the deadline.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(impl->acceptor->get_executor(), [impl, closed] {
      boost::system::error_code ec;
      impl->acceptor->close(ec);
      closed->set_value();
    });
    done.wait_until(deadline);
  }
  for (;;) {
    impl->closeSessions(/*idleOnly=*/true);
    if (impl->liveSessions.load() == 0) return std::nullopt;
    if (steady::now() >= deadline) {
      impl->closeSessions(/*idleOnly=*/false);
      return std::string("context deadline exceeded");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint16_t Server::boundPort() const { return impl_->port.load(); }
const ServerOptions& Server::options() const { return impl_->opts; }

}  // namespace qs::http
