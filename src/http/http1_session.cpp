#include "http/http1_session.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "http/http1_head.h"
#include "http/plain_read.h"
#include "http/request_parser.h"
#include "http/request_state.h"
#include "http/served_exchange.h"

namespace qs::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr std::size_t kHeadReadBytes = 4 * 1024;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// The pieces readBodyPiece hands out, read into one buffer per thread.
constexpr std::size_t kPieceBytes = 256 * 1024;
// A body the handler left unread is read and dropped up to this size, so the connection can carry the next
// request; a longer one closes the connection.
constexpr std::uint64_t kDrainBytes = 64 * 1024;

namespace {
std::error_code toStd(const boost::system::error_code& ec) { return ec; }

// The body pieces of every HTTP/1 connection on this thread. A read fills it only in the resumption that returns
// the piece, and the caller is done with it before it suspends again, so no two exchanges ever hold it. Reached
// through a call that is not inlined, so that its address is looked up afresh after every wait.
[[gnu::noinline]] char* pieceBuffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  return buffer.get();
}

template <class Stream>
class ExchangeImpl final : public ServedExchange {
 public:
  ExchangeImpl(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
               const Request& request, std::string& headText, Server::Impl& server, ConnectionControl& control,
               ExchangeDeadlines& deadlines, steady::time_point start, bool clientKeepsAlive)
      : stream_(stream), buffer_(buffer), parser_(parser), request_(request), headText_(headText), server_(server),
        control_(control), deadlines_(deadlines), readDeadline_(start + server.opts.readTimeout),
        clientKeepsAlive_(clientKeepsAlive) {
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

  awaitable<ReadResult> readBody(std::span<char> out) override { return readBodyInto(out); }

  awaitable<BodyPiece> readBodyPiece() override {
    const std::span<char> space(pieceBuffer(), kPieceBytes);
    // Bytes that came with the head are handed from where they are, without a copy.
    if (directRemaining_ && *directRemaining_ > 0 && buffer_.size() > 0 && !tooLarge_ && !(limit_ && overDeclared())) {
      deadlines_.requestBy(readDeadline_);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), *directRemaining_));
      const char* from = static_cast<const char*>(buffer_.data().data());
      buffer_.consume(n);
      deadlines_.progressed(n);
      *directRemaining_ -= n;
      bodyBytes_ += n;
      co_return BodyPiece{std::span<const char>(from, n), {}};
    }
    const ReadResult r = co_await readBodyInto(space);
    // The thread's buffer may have served another connection while this read waited, but never after its bytes
    // came in: they were read into it in the resumption that returns them.
    co_return BodyPiece{std::span<const char>(pieceBuffer(), r.bytes), r.error};
  }

  awaitable<ReadResult> readBodyInto(std::span<char> out) {
    if (tooLarge_) co_return ReadResult{0, BodyErrc::TooLarge};
    if (bodyDone() || out.empty()) co_return ReadResult{};
    if (limit_ && overDeclared()) {
      tooLarge_ = true;
      close_ = true;
      co_return ReadResult{0, BodyErrc::TooLarge};
    }
    deadlines_.requestBy(readDeadline_);
    if (expectContinue_ && !continueSent_ && !started_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const ProgressWatch watch(deadlines_, server_.progress());
      auto [ec, n] = co_await writeAll(stream_, asio::buffer(kContinue.data(), kContinue.size()));
      if (ec) co_return ReadResult{0, toStd(timeoutOr(ec))};
    }
    if (directRemaining_) co_return co_await readDirect(out);
    // Chunked bodies go through the parser, from the connection's buffer: a roomy one keeps the socket reads
    // large while the body flows, and a wait that lasts gives it back.
    parser_.eager(true);
    for (;;) {
      if (buffer_.size() > 0) {
        parser_.bodyBuffer(out.data(), out.size());
        boost::system::error_code ec;
        const std::size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        const std::size_t got = out.size() - parser_.bodyRoom();
        bodyBytes_ += got;
        if (got > 0) deadlines_.progressed(got);
        if (ec == bhttp::error::body_limit || (limit_ && bodyBytes_ > *limit_)) {
          tooLarge_ = true;
          close_ = true;
          co_return ReadResult{0, BodyErrc::TooLarge};
        }
        if (ec) {
          close_ = true;
          co_return ReadResult{got, toStd(ec)};
        }
        if (got > 0 || parser_.is_done()) co_return ReadResult{got, {}};
        if (used > 0 && buffer_.size() > 0) continue;
      }
      // A body that has not started yet costs no more than the header did.
      const std::size_t room = bodyBytes_ > 0 ? kBodyReadBytes : kHeadReadBytes;
      if (buffer_.capacity() - buffer_.size() < room / 2) buffer_.reserve(buffer_.size() + room);
      const auto space = buffer_.prepare(buffer_.capacity() - buffer_.size());
      auto [ec, n] = co_await readClient(std::span<char>(static_cast<char*>(space.data()), space.size()));
      buffer_.commit(n);
      if (ec && n == 0) {
        close_ = true;
        if (timedOut()) co_return ReadResult{0, toStd(timeoutOr(ec))};
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          co_return ReadResult{0, BodyErrc::Incomplete};
        co_return ReadResult{0, toStd(ec)};
      }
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
      auto [ec, n] = co_await readClient(out.first(want));
      got = n;
      if (ec && n == 0) {
        close_ = true;
        if (timedOut()) co_return ReadResult{0, toStd(timeoutOr(ec))};
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          co_return ReadResult{0, BodyErrc::Incomplete};
        co_return ReadResult{0, toStd(ec)};
      }
    }
    deadlines_.progressed(got);
    *directRemaining_ -= got;
    bodyBytes_ += got;
    co_return ReadResult{got, {}};
  }

  awaitable<std::error_code> respond(const Response& head, std::string_view body) override {
    started_ = true;
    deadlines_.responseBy(coarseNow() + server_.opts.writeTimeout);
    const ProgressWatch watch(deadlines_, server_.progress());
    if (!keepAlive()) close_ = true;
    serializeHead(headText_, head, body.size(), close_);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(headText_),
                                                     asio::buffer(body.data(), headOnly_ ? 0 : body.size())};
    boost::system::error_code ec;
    const std::size_t sent = sendNow(buffers, ec);
    if (!ec && sent < asio::buffer_size(buffers)) ec = co_await sendRest(buffers, sent);
    if (ec) close_ = true;
    co_return toStd(timeoutOr(ec));
  }

  awaitable<std::error_code> startBody(const Response& head, std::uint64_t contentLength) override {
    started_ = true;
    writeDeadline_ = coarseNow() + server_.opts.writeTimeout;
    deadlines_.responseBy(writeDeadline_);
    const ProgressWatch watch(deadlines_, server_.progress());
    if (!keepAlive()) close_ = true;
    serializeHead(headText_, head, contentLength, close_);
    const asio::const_buffer text = asio::buffer(headText_);
    boost::system::error_code ec;
    const std::size_t sent = sendNow(text, ec);
    if (!ec && sent < text.size()) ec = co_await sendRest(text, sent);
    if (ec) close_ = true;
    co_return toStd(timeoutOr(ec));
  }

  awaitable<std::error_code> writeBody(std::span<const char> data) override {
    if (headOnly_) co_return std::error_code{};
    deadlines_.responseBy(writeDeadline_);
    const ProgressWatch watch(deadlines_, server_.progress());
    auto [ec, n] = co_await writeAll(stream_, asio::buffer(data.data(), data.size()));
    if (ec) close_ = true;
    deadlines_.progressed(n);
    co_return toStd(timeoutOr(ec));
  }

  awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t& sent) override {
    sent = 0;
    if (headOnly_) co_return std::error_code{};
    deadlines_.responseBy(writeDeadline_);
    const ProgressWatch watch(deadlines_, server_.progress());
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

  bool responseStarted() const override { return started_; }
  void abandon() override { close_ = true; }
  // The connection can carry another request only when this one was read whole and answered whole.
  bool reusable() const { return !close_ && bodyDone() && clientKeepsAlive_ && started_; }

  // After an answer that promised to keep the connection: reads and drops what the handler left of the body,
  // within a short deadline. A body longer than the bound, or one that does not come, closes the connection.
  awaitable<void> drainBody() {
    bodyWait_ = nullptr;  // the handler is gone
    if (close_ || !started_ || bodyDone()) co_return;
    readDeadline_ = std::min(readDeadline_, coarseNow() + server_.opts.headerTimeout);
    limit_.reset();
    std::vector<char> sink(static_cast<std::size_t>(kDrainBytes) / 4);
    std::uint64_t dropped = 0;
    while (!bodyDone()) {
      const ReadResult r = co_await readBody(sink);
      dropped += r.bytes;
      if (r.error || (r.bytes == 0 && !bodyDone()) || dropped > kDrainBytes) {
        close_ = true;
        co_return;
      }
    }
  }

 private:
  bool overDeclared() const {
    const auto declared = parser_.content_length();
    return declared && *declared > *limit_;
  }

  // Some bytes from the client into `into`. A read that would wait does not hold `into` meanwhile: it waits
  // for the socket to become readable (with TLS, for a record OpenSSL does not hold yet) and reads only then,
  // so the memory of a body whose sender stands still is not tied up in the wait.
  awaitable<IoResult> readClient(std::span<char> into) {
    for (;;) {
      auto [ec, n] = readReady(asio::buffer(into.data(), into.size()));
      // would_block and try_again are one code on Linux: a TLS read that must write first waits for input too,
      // as the head reads do.
      if (n > 0 || ec != asio::error::would_block) co_return IoResult{ec, n};
      {
        const ProgressWatch watch(deadlines_, server_.progress(), &longWait_);
        ec = co_await awaitReadable();
      }
      if (!ec && timedOut()) ec = beast::error::timeout;
      if (ec) co_return IoResult{ec, 0};
    }
  }

  // One read that does not wait: bytes, an error, or would_block.
  IoResult readReady(asio::mutable_buffer into) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      boost::system::error_code ec;
      const std::size_t n = stream_.read_some(into, ec);  // the session made the socket non-blocking
      return IoResult{ec, n};
    } else {
      return stream_.readNow(into);
    }
  }

  awaitable<boost::system::error_code> awaitReadable() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // Only after a read found the socket empty: the next data to arrive raises the edge this waits for.
      auto [ec] = co_await stream_.async_wait(tcp::socket::wait_read, useTuple);
      co_return ec;
    } else {
      auto [ec, n] = co_await stream_.waitForInput();
      co_return stream_.inputArrived(ec, n);
    }
  }

  // A wait on the client that lasts: the chunked body's input buffer goes when it is empty, and the handler
  // gives back what it keeps.
  void waitLasts() {
    if (buffer_.capacity() > buffer_.size() + kHeadReadBytes) buffer_.shrink_to_fit();
    if (bodyWait_) bodyWait_();
  }

  bool timedOut() const { return control_.timedOut || deadlines_.timedOut(); }
  boost::system::error_code timeoutOr(const boost::system::error_code& ec) const {
    return orTimeout(control_, &deadlines_, ec);
  }

  bool keepAlive() const {
    return !close_ && !server_.stopping.load() && clientKeepsAlive_ && (bodyDone() || drainable());
  }

  // What is left of the body can be read and dropped after the answer: a short declared rest, or a chunked body
  // (closed after the answer if it turns out long). Not a body the client holds back until it hears "100
  // Continue", which a final answer tells it not to send.
  bool drainable() const {
    if (tooLarge_ || (expectContinue_ && !continueSent_)) return false;
    if (directRemaining_) return *directRemaining_ <= kDrainBytes;
    return parser_.chunked();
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
    auto [ec, n] = co_await writeAll(stream_, rest);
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
        deadlines_.progressed(static_cast<std::uint64_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [werr] = co_await sock.async_wait(tcp::socket::wait_write, useTuple);
        if (timedOut()) {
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
      auto [ec, w] = co_await writeAll(stream_, asio::buffer(chunk.data(), static_cast<std::size_t>(n)));
      sent += w;
      deadlines_.progressed(w);
      if (ec) co_return toStd(timeoutOr(ec));
    }
    co_return std::error_code{};
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const Request& request_;
  std::string& headText_;  // the connection's, reused for every answer
  Server::Impl& server_;
  ConnectionControl& control_;
  ExchangeDeadlines& deadlines_;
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
  std::function<void()> longWait_ = [this] { waitLasts(); };
};


// Socket reads for a request header: whatever room the buffer has, at least 4 KiB, at most 64 KiB.
asio::mutable_buffer headerReadSpace(beast::flat_buffer& buffer) {
  const std::size_t room = buffer.capacity() - buffer.size();
  return buffer.prepare(std::clamp<std::size_t>(room, kHeadReadBytes, 64 * 1024));
}

}  // namespace

template <class Stream>
awaitable<void> serveHttp1(Server::Impl& server, Stream& stream, beast::flat_buffer& buffer, ConnectionControl& control,
                           const std::string& remote, const std::string& host) {
  constexpr bool kPlain = std::is_same_v<Stream, PlainStream>;
  const ServerOptions& opts = server.opts;
  std::optional<PlainHeadReader> plainReader;
  if constexpr (kPlain) plainReader.emplace(stream, control);
  bool first = true;
  for (;;) {
    control.active = false;
    if (server.stopping.load()) co_return;
    ExchangeDeadlines deadlines;
    control.watch(deadlines);
    // A new connection has the header timeout for its first request (after its TLS handshake); later ones wait
    // idle first, on the connection's own deadline.
    bool idle = !first;
    first = false;
    if (idle) {
      control.expireAfter(opts.idleTimeout);
    } else {
      control.active = true;
      control.noDeadline();
      deadlines.headerBy(coarseNow() + opts.headerTimeout);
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
          control.noDeadline();
          deadlines.headerBy(coarseNow() + opts.headerTimeout);
        }
        boost::system::error_code pec;
        const std::size_t used = state->parser->put(buffer.data(), pec);
        buffer.consume(used);
        if (pec == bhttp::error::need_more) pec = {};
        if (pec == bhttp::error::header_limit) {
          co_await writeRaw(stream, closingTextAnswer("HTTP/1.1 431 Request Header Fields Too Large",
                                                      "431 Request Header Fields Too Large"));
          co_await lingeringClose(stream, control);
          co_return;
        }
        if (pec) {
          co_await writeRaw(stream, closingTextAnswer("HTTP/1.1 400 Bad Request", "400 Bad Request"));
          // Whatever follows a request that cannot be framed is never taken for another request.
          co_await lingeringClose(stream, control);
          co_return;
        }
        if (state->parser->is_header_done()) break;
      }
      const auto space = headerReadSpace(buffer);
      HeadRead got;
      if constexpr (kPlain) {
        got = co_await plainReader->read(space, deadlines);
      } else {
        // In steps: a read that need not wait costs no coroutine of its own.
        auto [ec, n] = stream.readNow(space);
        while (ec == asio::error::would_block) {
          auto [wec, arrived] = co_await stream.waitForInput();
          ec = stream.inputArrived(wec, arrived);
          if (!ec) std::tie(ec, n) = stream.readNow(space);
        }
        if (ec == asio::error::try_again) std::tie(ec, n) = co_await stream.readSome(space);
        got.ec = ec;
        got.bytes = n;
      }
      buffer.commit(got.bytes);
      // The peer left, a deadline passed or the server closed the connection: nothing to answer.
      if (got.ec && got.bytes == 0) co_return;
      emptied = got.emptied;
    }
    auto& parser = *state->parser;
    Request& request = state->request;
    const bool clientKeepsAlive = parser.keep_alive();
    if constexpr (kPlain) {
      // A client that waits for this answer sends nothing before it. Not for a request with a body, whose reads
      // have long deadlines and no recheck.
      if (emptied && parser.is_done() && clientKeepsAlive) plainReader->drained();
    }
    const auto start = coarseNow();
    request.remoteAddress.assign(remote);
    request.peerHost.assign(host);
    request.secure = !kPlain;
    ExchangeImpl<Stream> exchange(stream, buffer, parser, request, state->headText, server, control, deadlines, start,
                                  clientKeepsAlive);
    bool failed = false;
    try {
      co_await server.handler(exchange);
    } catch (...) {
      failed = true;  // no co_await inside a handler block
    }
    if (failed) co_await answerHandlerFailure(exchange);
    if (!failed) co_await exchange.drainBody();
    if (!exchange.reusable() || server.stopping.load()) {
      co_await lingeringClose(stream, control);
      co_return;
    }
  }
}

template awaitable<void> serveHttp1<PlainStream>(Server::Impl&, PlainStream&, beast::flat_buffer&, ConnectionControl&,
                                                 const std::string&, const std::string&);
template awaitable<void> serveHttp1<TlsStream>(Server::Impl&, TlsStream&, beast::flat_buffer&, ConnectionControl&,
                                               const std::string&, const std::string&);

}  // namespace qs::http
