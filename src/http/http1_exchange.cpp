#include "http/http1_exchange.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <vector>

#include "http/delivery_wait.h"
#include "http/http1_head.h"

namespace qs::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;

template <class Stream>
Http1Exchange<Stream>::Http1Exchange(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                     const Request& request, std::string& headText, Server::Impl& server,
                                     ConnectionControl& control, ExchangeDeadlines& deadlines,
                                     steady::time_point start, bool clientKeepsAlive)
    : stream_(stream), buffer_(buffer), parser_(parser), request_(request), headText_(headText), server_(server),
      control_(control), deadlines_(deadlines), readDeadline_(start + server.opts.readTimeout),
      clientKeepsAlive_(clientKeepsAlive) {
  headOnly_ = request_.method == "HEAD";
  expectContinue_ = parser_.version() >= 11 && parser_.expectsContinue();
  if (!parser_.chunked() && parser_.content_length() && !parser_.is_done())
    directRemaining_ = *parser_.content_length();
}

template <class Stream>
awaitable<std::error_code> Http1Exchange<Stream>::respond(const Response& head, std::string_view body) {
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

template <class Stream>
awaitable<std::error_code> Http1Exchange<Stream>::startBody(const Response& head, std::uint64_t contentLength) {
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

template <class Stream>
awaitable<std::error_code> Http1Exchange<Stream>::writeBody(std::span<const char> data) {
  if (headOnly_) co_return std::error_code{};
  deadlines_.responseBy(writeDeadline_);
  const ProgressWatch watch(deadlines_, server_.progress());
  auto [ec, n] = co_await writeAll(stream_, asio::buffer(data.data(), data.size()));
  if (ec) close_ = true;
  deadlines_.progressed(n);
  co_return toStd(timeoutOr(ec));
}

template <class Stream>
awaitable<std::error_code> Http1Exchange<Stream>::sendFile(int fd, std::uint64_t offset, std::uint64_t count,
                                                           std::uint64_t& sent) {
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

template <class Stream>
awaitable<std::error_code> Http1Exchange<Stream>::awaitDelivered() {
  if (writeDeadline_ == steady::time_point::max()) writeDeadline_ = coarseNow() + server_.opts.writeTimeout;
  deadlines_.responseBy(writeDeadline_);
  // With TLS too the socket is what counts: every record of the answer has been written to it.
  auto& sock = beast::get_lowest_layer(stream_);
  const std::error_code result =
      co_await awaitAcknowledged(sock, deadlines_, server_.progress(), [this]() -> std::error_code {
        if (timedOut()) return std::make_error_code(std::errc::timed_out);
        return {};
      });
  if (result) close_ = true;
  co_return result;
}

template <class Stream>
template <class Buffers>
std::size_t Http1Exchange<Stream>::sendNow(const Buffers& buffers, boost::system::error_code& ec) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    const std::size_t n = stream_.write_some(buffers, ec);
    if (ec == asio::error::would_block) ec = {};  // try_again is the same code on Linux
    return n;
  } else {
    return 0;
  }
}

template <class Stream>
template <class Buffers>
awaitable<boost::system::error_code> Http1Exchange<Stream>::sendRest(const Buffers& buffers, std::size_t from) {
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(from);
  auto [ec, n] = co_await writeAll(stream_, rest);
  co_return ec;
}

template <class Stream>
awaitable<std::error_code> Http1Exchange<Stream>::sendFileZeroCopy(int fd, std::uint64_t offset,
                                                                  std::uint64_t count, std::uint64_t& sent) {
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

template <class Stream>
awaitable<std::error_code> Http1Exchange<Stream>::sendFileChunked(int fd, std::uint64_t offset,
                                                                 std::uint64_t count, std::uint64_t& sent) {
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

template class Http1Exchange<PlainStream>;
template class Http1Exchange<TlsStream>;

}  // namespace qs::http
