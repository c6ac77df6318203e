#include "http/http1_session.h"

#include <algorithm>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>

#include "http/http1_exchange.h"
#include "http/http1_head.h"
#include "http/plain_read.h"
#include "http/request_state.h"

namespace qs::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;

namespace {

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
    Http1Exchange<Stream> exchange(stream, buffer, parser, request, state->headText, server, control, deadlines, start,
                                  clientKeepsAlive);
    bool failed = false;
    try {
      co_await server.handler(exchange);
    } catch (...) {
      failed = true;  // no co_await inside a handler block
      server.reportCaught("Request handler failed for " + remote, std::current_exception());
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
