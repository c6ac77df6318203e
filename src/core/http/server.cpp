#include "core/http/server.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qs::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using steady = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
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
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

struct SessionControl {
  std::function<void()> close;  // set and run on the connection's strand only
  std::atomic<bool> active{false};
  asio::any_io_executor executor;
};

std::error_code toStd(const boost::system::error_code& ec) { return ec; }

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& i, ServerOptions o, Handler h, Admission a)
      : io(i), opts(std::move(o)), handler(std::move(h)), admission(std::move(a)) {}

  asio::io_context& io;
  ServerOptions opts;
  Handler handler;
  Admission admission;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  std::mutex sessionsMutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<SessionControl>> sessions;
  std::uint64_t nextId = 0;

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket sock, ConnectionTicket ticket, std::string remote, std::string host);
  template <class Stream>
  awaitable<void> serve(Stream& stream, beast::flat_buffer& buffer, SessionControl& control,
                        const std::string& remote, const std::string& host, bool secure);
  awaitable<bool> tlsHandshake(beast::tcp_stream& tcpStream, beast::flat_buffer& buffer, SessionControl& control,
                               const std::string& remote, const std::string& host,
                               std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>& out);

  std::shared_ptr<SessionControl> enroll(std::uint64_t& id, asio::any_io_executor ex) {
    auto control = std::make_shared<SessionControl>();
    control->executor = std::move(ex);
    std::lock_guard lock(sessionsMutex);
    id = nextId++;
    sessions.emplace(id, control);
    return control;
  }
  void leave(std::uint64_t id) {
    std::lock_guard lock(sessionsMutex);
    sessions.erase(id);
  }
  void closeSessions(bool idleOnly) {
    std::lock_guard lock(sessionsMutex);
    for (auto& [id, control] : sessions) {
      if (idleOnly && control->active.load()) continue;
      asio::post(control->executor, [control] {
        if (control->close) control->close();
      });
    }
  }
};

namespace {

template <class Stream>
class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
               Request request, Server::Impl& server, steady::time_point start)
      : stream_(stream), buffer_(buffer), parser_(parser), request_(std::move(request)), server_(server),
        readDeadline_(start + server.opts.readTimeout) {
    headOnly_ = request_.method == "HEAD";
    const auto& h = parser_.get();
    expectContinue_ = beast::iequals(h[bhttp::field::expect], "100-continue") && h.version() >= 11;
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
    if (expectContinue_ && !continueSent_ && !started_) {
      continueSent_ = true;
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      beast::get_lowest_layer(stream_).expires_at(readDeadline_);
      auto [ec, n] = co_await bhttp::async_write(stream_, cont, useTuple);
      if (ec) co_return ReadResult{0, toStd(ec)};
    }
    if (directRemaining_) co_return co_await readDirect(out);
    // Chunked bodies go through the parser; a roomy buffer keeps its socket reads large.
    if (buffer_.capacity() < kBodyReadBytes) buffer_.reserve(kBodyReadBytes);
    for (;;) {
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      parser_.get().body().more = true;
      beast::get_lowest_layer(stream_).expires_at(readDeadline_);
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, useTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = out.size() - parser_.get().body().size;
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
      beast::get_lowest_layer(stream_).expires_at(readDeadline_);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data(), want), useTuple);
      got = n;
      if (ec && n == 0) {
        close_ = true;
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          co_return ReadResult{0, BodyErrc::Incomplete};
        co_return ReadResult{0, toStd(ec)};
      }
    }
    *directRemaining_ -= got;
    bodyBytes_ += got;
    co_return ReadResult{got, {}};
  }

  awaitable<std::error_code> respond(Response head, std::string_view body) override {
    started_ = true;
    beast::get_lowest_layer(stream_).expires_after(server_.opts.writeTimeout);
    if (headOnly_) {
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(head.status), 11};
      fill(res, head);
      res.content_length(body.size());
      res.keep_alive(keepAlive());
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, useTuple);
      if (ec) close_ = true;
      co_return toStd(ec);
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(head.status), 11};
    fill(res, head);
    res.body().assign(body.data(), body.size());
    res.prepare_payload();
    res.keep_alive(keepAlive());
    auto [ec, n] = co_await bhttp::async_write(stream_, res, useTuple);
    if (ec) close_ = true;
    co_return toStd(ec);
  }

  awaitable<std::error_code> startBody(Response head, std::uint64_t contentLength) override {
    started_ = true;
    writeDeadline_ = steady::now() + server_.opts.writeTimeout;
    beast::get_lowest_layer(stream_).expires_at(writeDeadline_);
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(head.status), 11};
    fill(res, head);
    res.content_length(contentLength);
    res.keep_alive(keepAlive());
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, useTuple);
    if (ec) close_ = true;
    co_return toStd(ec);
  }

  awaitable<std::error_code> writeBody(std::span<const char> data) override {
    if (headOnly_) co_return std::error_code{};
    beast::get_lowest_layer(stream_).expires_at(writeDeadline_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), useTuple);
    if (ec) close_ = true;
    co_return toStd(ec);
  }

  awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t& sent) override {
    sent = 0;
    if (headOnly_) co_return std::error_code{};
    std::error_code result;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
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
  bool reusable() const { return !close_ && bodyDone() && parser_.get().keep_alive() && started_; }

 private:
  bool keepAlive() const {
    return !close_ && !server_.stopping.load() && parser_.get().keep_alive() && bodyDone();
  }

  bool bodyDone() const { return directRemaining_ ? *directRemaining_ == 0 : parser_.is_done(); }

  template <class Res>
  void fill(Res& res, const Response& head) {
    for (const Header& h : head.headers) res.insert(h.name, h.value);
    if (!keepAlive()) close_ = true;
  }

  awaitable<std::error_code> sendFileZeroCopy(int fd, std::uint64_t offset, std::uint64_t count,
                                             std::uint64_t& sent) {
    auto& sock = beast::get_lowest_layer(stream_).socket();
    boost::system::error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) co_return toStd(ec);
    // The socket waits below bypass the stream's own timer, so the response deadline gets a watchdog.
    bool timedOut = false;
    asio::steady_timer watchdog(sock.get_executor());
    watchdog.expires_at(writeDeadline_);
    watchdog.async_wait([&sock, &timedOut](const boost::system::error_code& e) {
      if (e) return;
      timedOut = true;
      boost::system::error_code ignored;
      sock.cancel(ignored);
    });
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
        if (timedOut) {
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
    watchdog.cancel();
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
      beast::get_lowest_layer(stream_).expires_at(writeDeadline_);
      auto [ec, w] = co_await asio::async_write(stream_, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                                useTuple);
      sent += w;
      if (ec) co_return toStd(ec);
    }
    co_return std::error_code{};
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  Request request_;
  Server::Impl& server_;
  steady::time_point readDeadline_;
  steady::time_point writeDeadline_ = steady::time_point::max();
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
awaitable<void> lingeringClose(Stream& stream) {
  auto& low = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  low.socket().shutdown(tcp::socket::shutdown_send, ec);
  low.expires_after(std::chrono::milliseconds(500));
  std::vector<char> sink(16 * 1024);
  std::size_t total = 0;
  while (total < (4u << 20)) {
    auto [rec, n] = co_await low.async_read_some(asio::buffer(sink), useTuple);
    if (rec) break;
    total += n;
  }
  low.socket().close(ec);
}

std::string buildTarget(std::string_view target, std::string& path, std::string& query) {
  const auto q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return std::string(target);
}

}  // namespace

template <class Stream>
awaitable<void> Server::Impl::serve(Stream& stream, beast::flat_buffer& buffer, SessionControl& control,
                                    const std::string& remote, const std::string& host, bool secure) {
  auto& low = beast::get_lowest_layer(stream);
  bool first = true;
  for (;;) {
    control.active = false;
    if (stopping.load()) co_return;
    if (!first && buffer.size() == 0) {
      low.expires_after(opts.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), useTuple);
      buffer.commit(n);
      if (ec) co_return;
    }
    control.active = true;
    first = false;
    low.expires_after(opts.headerTimeout);
    bhttp::request_parser<bhttp::empty_body> headerParser;
    headerParser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    headerParser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, headerParser, useTuple);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await writeRaw(stream, std::string("HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                                              "431 Request Header Fields Too Large"));
      } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                 ec != bhttp::error::partial_message) {
        co_await writeRaw(stream, std::string("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                              "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"));
      }
      co_return;
    }
    const auto start = steady::now();
    bhttp::request_parser<bhttp::buffer_body> parser{std::move(headerParser)};
    Request request;
    const auto& h = parser.get();
    request.method = std::string(h.method_string());
    request.target = buildTarget(h.target(), request.path, request.rawQuery);
    for (const auto& field : h) request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    request.remoteAddress = remote;
    request.peerHost = host;
    request.secure = secure;
    ExchangeImpl<Stream> exchange(stream, buffer, parser, std::move(request), *this, start);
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
      co_await lingeringClose(stream);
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

awaitable<bool> Server::Impl::tlsHandshake(beast::tcp_stream& tcpStream, beast::flat_buffer& buffer,
                                           SessionControl& control, const std::string& remote,
                                           const std::string& host,
                                           std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>& out) {
  auto report = [&](std::string text) {
    // Connections cut by our own shutdown are not the peer's fault.
    if (stopping.load()) return;
    if (opts.onHandshakeFailure) opts.onHandshakeFailure(HandshakeFailure{remote, host, std::move(text)});
  };
  // One deadline covers detection and handshake: a client that stalls anywhere before its first request
  // header is complete is dropped after the header timeout.
  tcpStream.expires_after(opts.headerTimeout);
  auto [dec, isTls] = co_await beast::async_detect_ssl(tcpStream, buffer, useTuple);
  if (dec) {
    report(handshakeErrorText(dec));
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
      co_await writeRaw(tcpStream, std::string("HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                               "Connection: close\r\n\r\n"
                                               "Client sent an HTTP request to an HTTPS server.\n"));
      co_await lingeringClose(tcpStream);
    }
    co_return false;
  }
  out = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(tcpStream), *opts.tls);
  // The plain stream is moved-from now: a shutdown during the handshake must close the socket through the
  // TLS stream.
  auto* tls = out.get();
  control.close = [tls] {
    boost::system::error_code ec;
    beast::get_lowest_layer(*tls).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*tls).socket().close(ec);
  };
  auto [hec, used] = co_await out->async_handshake(asio::ssl::stream_base::server, buffer.data(), useTuple);
  buffer.consume(used);
  if (hec) {
    report(handshakeErrorText(hec));
    co_return false;
  }
  co_return true;
}

awaitable<void> Server::Impl::session(tcp::socket sock, ConnectionTicket ticket, std::string remote,
                                      std::string host) {
  auto self = shared_from_this();
  std::uint64_t id = 0;
  auto control = enroll(id, sock.get_executor());
  try {
    beast::tcp_stream tcpStream(std::move(sock));
    beast::flat_buffer buffer;
    control->close = [&tcpStream] {
      boost::system::error_code ec;
      tcpStream.socket().shutdown(tcp::socket::shutdown_both, ec);
      tcpStream.socket().close(ec);
    };
    if (!opts.tls) {
      if (!stopping.load()) co_await serve(tcpStream, buffer, *control, remote, host, false);
    } else {
      std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tlsStream;
      const bool ok = co_await tlsHandshake(tcpStream, buffer, *control, remote, host, tlsStream);
      if (ok) {
        // Reads take at most the buffer's free space; left at its small starting size, a 16 KiB TLS record
        // would be handed up 512 bytes per completed read, each a trip through the scheduler.
        buffer.reserve(kTlsReadBufferBytes);
        co_await serve(*tlsStream, buffer, *control, remote, host, true);
      }
      control->close = nullptr;
    }
    control->close = nullptr;
  } catch (const std::exception&) {
    control->close = nullptr;
  }
  leave(id);
  ticket.reset();
}

awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(io), useTuple);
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
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock), std::move(*ticket), endpointText(peer), host), asio::detached);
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
  auto& acc = impl_->acceptor.emplace(asio::make_strand(impl_->io));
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
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(impl->acceptor->get_executor(), [impl, &closed] {
      boost::system::error_code ec;
      impl->acceptor->close(ec);
      closed.set_value();
    });
    done.wait_until(deadline);
  }
  for (;;) {
    impl->closeSessions(/*idleOnly=*/true);
    {
      std::lock_guard lock(impl->sessionsMutex);
      if (impl->sessions.empty()) return std::nullopt;
    }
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
