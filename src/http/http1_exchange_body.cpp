// The request body of an HTTP/1 exchange: read straight into the handler's buffer or through the parser, with
// a 100 Continue first where the client waits for one, and dropped after the answer where the connection can go
// on.
#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <vector>

#include "http/http1_exchange.h"

namespace qs::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr std::size_t kBodyReadBytes = 64 * 1024;
// The pieces readBodyPiece hands out, read into one buffer per thread.
constexpr std::size_t kPieceBytes = 256 * 1024;

// The body pieces of every HTTP/1 connection on this thread. A read fills it only in the resumption that returns
// the piece, and the caller is done with it before it suspends again, so no two exchanges ever hold it. Reached
// through a call that is not inlined, so that its address is looked up afresh after every wait.
[[gnu::noinline]] char* pieceBuffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  return buffer.get();
}

}  // namespace

template <class Stream>
awaitable<BodyPiece> Http1Exchange<Stream>::readBodyPiece() {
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

template <class Stream>
awaitable<ReadResult> Http1Exchange<Stream>::readBodyInto(std::span<char> out) {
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
    if (ec && n == 0) co_return readFailed(ec);
  }
}

template <class Stream>
awaitable<ReadResult> Http1Exchange<Stream>::readDirect(std::span<char> out) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *directRemaining_));
  std::size_t got = 0;
  if (buffer_.size() > 0) {
    got = asio::buffer_copy(asio::buffer(out.data(), want), buffer_.data());
    buffer_.consume(got);
  } else {
    auto [ec, n] = co_await readClient(out.first(want));
    got = n;
    if (ec && n == 0) co_return readFailed(ec);
  }
  deadlines_.progressed(got);
  *directRemaining_ -= got;
  bodyBytes_ += got;
  co_return ReadResult{got, {}};
}

template <class Stream>
ReadResult Http1Exchange<Stream>::readFailed(const boost::system::error_code& ec) {
  close_ = true;
  if (timedOut()) return ReadResult{0, toStd(timeoutOr(ec))};
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return ReadResult{0, BodyErrc::Incomplete};
  return ReadResult{0, toStd(ec)};
}

template <class Stream>
awaitable<void> Http1Exchange<Stream>::drainBody() {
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

template <class Stream>
awaitable<IoResult> Http1Exchange<Stream>::readClient(std::span<char> into) {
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

template <class Stream>
IoResult Http1Exchange<Stream>::readReady(asio::mutable_buffer into) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    boost::system::error_code ec;
    const std::size_t n = stream_.read_some(into, ec);  // the session made the socket non-blocking
    return IoResult{ec, n};
  } else {
    return stream_.readNow(into);
  }
}

template <class Stream>
awaitable<boost::system::error_code> Http1Exchange<Stream>::awaitReadable() {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // Only after a read found the socket empty: the next data to arrive raises the edge this waits for.
    auto [ec] = co_await stream_.async_wait(tcp::socket::wait_read, useTuple);
    co_return ec;
  } else {
    auto [ec, n] = co_await stream_.waitForInput();
    co_return stream_.inputArrived(ec, n);
  }
}

template <class Stream>
void Http1Exchange<Stream>::waitLasts() {
  if (buffer_.capacity() > buffer_.size() + kHeadReadBytes) buffer_.shrink_to_fit();
  if (bodyWait_) bodyWait_();
}

// The members defined here, for both streams: the header's explicit instantiation declarations leave them to this
// file, and the class itself is instantiated with the answer's side.
#define QS_HTTP1_EXCHANGE_BODY_SIDE(S)                                                  \
  template awaitable<BodyPiece> Http1Exchange<S>::readBodyPiece();                      \
  template awaitable<ReadResult> Http1Exchange<S>::readBodyInto(std::span<char>);       \
  template awaitable<ReadResult> Http1Exchange<S>::readDirect(std::span<char>);         \
  template ReadResult Http1Exchange<S>::readFailed(const boost::system::error_code&);   \
  template awaitable<void> Http1Exchange<S>::drainBody();                               \
  template awaitable<IoResult> Http1Exchange<S>::readClient(std::span<char>);           \
  template IoResult Http1Exchange<S>::readReady(asio::mutable_buffer);                  \
  template awaitable<boost::system::error_code> Http1Exchange<S>::awaitReadable();      \
  template void Http1Exchange<S>::waitLasts();
QS_HTTP1_EXCHANGE_BODY_SIDE(PlainStream)
QS_HTTP1_EXCHANGE_BODY_SIDE(TlsStream)
#undef QS_HTTP1_EXCHANGE_BODY_SIDE

}  // namespace qs::http
