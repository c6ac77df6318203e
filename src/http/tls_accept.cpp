#include "http/tls_accept.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <span>
#include <tuple>

#include "http/http1_head.h"
#include "http/http1_session.h"
#include "http/http2_session.h"
#include "http/tls_context.h"
#include "metrics/metrics.h"

namespace qs::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// The first bytes of an SSLv2-format CLIENT-HELLO: a two-byte record header with the high bit set, then message
// type 1.
bool looksLikeSSLv2Hello(std::span<const unsigned char> head) {
  return !head.empty() && (head[0] & 0x80) != 0 && (head.size() < 3 || head[2] == 0x01);
}

// A request line such as "GET / HTTP/1.1": a method token of capital letters and a space.
bool looksLikeHttpRequest(std::span<const unsigned char> head) {
  std::size_t i = 0;
  while (i < head.size() && i < 24 && head[i] >= 'A' && head[i] <= 'Z') ++i;
  return i > 0 && (i == head.size() || head[i] == ' ');
}

bool peerHungUp(const boost::system::error_code& ec) {
  return ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == asio::error::connection_reset;
}

// OpenSSL's reasons that name a class of their own. Plain text reaches OpenSSL only when its first byte passed
// for a handshake record (the first-record look below takes the rest); "wrong version number" (garbage, or a
// request with an uncommon method) and "unsupported protocol" (a client older than TLS 1.2) stay Other.
HandshakeErrc classOfReason(int reason) {
  switch (reason) {
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return HandshakeErrc::PlainHttp;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return HandshakeErrc::PeerClosed;
    default:
      return HandshakeErrc::Other;
  }
}

// The application protocol a connection speaks after its handshake.
enum class Protocol { Http1, Http2, AcmeChallenge };
Protocol protocolOf(const std::string& alpn) {
  if (alpn == "h2") return Protocol::Http2;
  if (alpn == "acme-tls/1") return Protocol::AcmeChallenge;
  return Protocol::Http1;  // "http/1.1", or no agreement at all
}

enum class WaitEnd { Ready, Deadline, PeerLeft, Closed };

// What a handshake parked for its certificate waits on. Touched only on the connection's thread: the signal's
// waiter posts there.
struct CertificateWake {
  explicit CertificateWake(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool fired = false;
};

// Parks a handshake until its certificate source's signal fires, the connection's deadline passes, the peer
// leaves or the connection is closed. Nothing is read meanwhile: the socket is only watched for its end.
awaitable<WaitEnd> awaitCertificate(TlsStream& stream, const std::shared_ptr<CertificateWake>& wake,
                                    ReadySignal& ready, const ConnectionControl& control, bool& watchPeer) {
  using namespace asio::experimental::awaitable_operators;
  wake->fired = false;
  wake->timer.expires_at(control.deadline);
  // Held here only: once this wait is over, a late signal finds the waiter gone and posts nothing.
  const auto waiter = std::make_shared<const ReadySignal::Waiter>(
      [executor = stream.get_executor(), weak = std::weak_ptr<CertificateWake>(wake)] {
        asio::post(executor, [weak] {
          if (auto w = weak.lock()) {
            w->fired = true;
            w->timer.cancel();
          }
        });
      });
  ready.onFire(waiter);
  auto& socket = beast::get_lowest_layer(stream);
  for (;;) {
    if (wake->fired) co_return WaitEnd::Ready;
    boost::system::error_code ec;
    if (watchPeer) {
      auto first = co_await (wake->timer.async_wait(useTuple) || socket.async_wait(tcp::socket::wait_read, useTuple));
      if (first.index() == 1 && !std::get<0>(std::get<1>(first)) && socket.is_open()) {
        char byte;
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return WaitEnd::PeerLeft;
        // Bytes ahead of our answer (early data) are no end; from here on only the timer and the signal count.
        if (n > 0) watchPeer = false;
        continue;
      }
      ec = first.index() == 0 ? std::get<0>(std::get<0>(first)) : asio::error::operation_aborted;
    } else {
      std::tie(ec) = co_await wake->timer.async_wait(useTuple);
    }
    if (!socket.is_open()) co_return WaitEnd::Closed;  // the deadline's sweep or a shutdown closed it
    if (wake->fired) co_return WaitEnd::Ready;
    if (!ec) co_return WaitEnd::Deadline;
  }
}

}  // namespace

HandshakeErrc handshakeErrcOf(const boost::system::error_code& ec, const HandshakeState& state) {
  // An SSLv2 hello has no extensions, so a source that refuses a hello without a server name refuses it too.
  if (state.sslv2) return HandshakeErrc::SSLv2Probe;
  if (state.refused) return state.refusal;
  if (peerHungUp(ec)) return HandshakeErrc::PeerClosed;
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto packed = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    if (ERR_GET_LIB(packed) == ERR_LIB_SSL) return classOfReason(ERR_GET_REASON(packed));
  }
  return HandshakeErrc::Other;
}

awaitable<void> acceptTls(Server::Impl& server, tcp::socket& socket, beast::flat_buffer& buffer,
                          ConnectionControl& control, const std::string& remote, const std::string& host) {
  auto report = [&](HandshakeErrc kind, std::string text) {
    // Connections cut by our own shutdown are not the peer's fault.
    if (server.stopping.load()) return;
    if (server.opts.onHandshakeFailure)
      server.opts.onHandshakeFailure(HandshakeFailure{remote, host, kind, std::move(text)});
  };
  // A failure the connection's own deadline caused is a timeout, whatever the aborted operation said.
  auto reportError = [&](const boost::system::error_code& ec, const HandshakeState& seen) {
    if (control.timedOut) return report(HandshakeErrc::Other, boost::system::error_code(beast::error::timeout).message());
    const HandshakeErrc kind = handshakeErrcOf(ec, seen);
    report(kind, kind == HandshakeErrc::PeerClosed ? std::string("EOF") : ec.message());
  };
  // One deadline covers detection and handshake: a client that stalls anywhere before its first request header
  // is complete is dropped after the header timeout.
  control.expireAfter(server.opts.headerTimeout);
  auto [dec, isTls] = co_await beast::async_detect_ssl(socket, buffer, useTuple);
  if (dec) {
    reportError(dec, HandshakeState{});
    co_return;
  }
  const std::span<const unsigned char> head(static_cast<const unsigned char*>(buffer.data().data()), buffer.size());
  // A record that starts like a handshake but fails detection goes to OpenSSL, which names what is wrong.
  if (!isTls && !(head.empty() || head[0] == 0x16)) {
    if (looksLikeSSLv2Hello(head)) {
      report(HandshakeErrc::SSLv2Probe, "tls: unsupported SSLv2 handshake received");
      co_return;
    }
    report(HandshakeErrc::PlainHttp, "tls: first record does not look like a TLS handshake");
    if (looksLikeHttpRequest(head)) {
      // Someone typed http:// for an https:// address: say so in plain text.
      co_await writeRaw(socket, closingTextAnswer("HTTP/1.0 400 Bad Request",
                                                  "Client sent an HTTP request to an HTTPS server.\n"));
      co_await lingeringClose(socket, control);
    }
    co_return;
  }

  TlsStream stream(std::move(socket), server.tls->native().native_handle(),
                   std::span<const char>(static_cast<const char*>(buffer.data().data()), buffer.size()));
  buffer.consume(buffer.size());
  if (!stream.valid()) {
    report(HandshakeErrc::Other, boost::system::error_code(asio::error::no_memory).message());
    co_return;
  }
  HandshakeState state;
  TlsContext::attach(stream.native_handle(), &state);
  // Whatever way this step ends, nothing may reach the stream through the connection's close, nor the
  // handshake's state through the SSL object, afterwards.
  struct Detach {
    ConnectionControl& control;
    TlsStream& stream;
    ~Detach() {
      control.close = nullptr;
      // A session that closed lingering has no SSL object any more.
      if (SSL* ssl = stream.native_handle()) TlsContext::attach(ssl, nullptr);
    }
  } detach{control, stream};
  // A certificate source that is not ready yet parks the handshake on this, which its signal wakes.
  const auto wake = std::make_shared<CertificateWake>(stream.get_executor());
  // The plain socket is moved-from now: a shutdown or deadline must close the socket through the TLS stream.
  control.close = [&stream, wake] {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).close(ec);
    wake->timer.cancel();
  };
  bool watchPeer = true;  // while a handshake waits for its certificate, a peer that leaves ends it
  for (;;) {
    auto [hec, helloPending] = co_await stream.handshake();
    if (!hec && !helloPending) break;
    // The hello stays with the SSL object: the next handshake call takes it up again.
    if (helloPending) hec = asio::error::operation_aborted;
    if (helloPending && state.waitFor && !control.timedOut && !server.stopping.load()) {
      const std::shared_ptr<ReadySignal> ready = std::move(state.waitFor);
      switch (co_await awaitCertificate(stream, wake, *ready, control, watchPeer)) {
        case WaitEnd::Ready:
          continue;
        case WaitEnd::PeerLeft:
          report(HandshakeErrc::PeerClosed, "EOF");
          co_return;
        case WaitEnd::Deadline:
          control.timedOut = true;
          break;
        case WaitEnd::Closed:
          break;
      }
    }
    if (state.refused && !state.sslv2) {
      report(state.refusal, state.reason);
    } else {
      reportError(hec, state);
    }
    co_return;
  }

  metrics::process().handshakes.add(metrics::Handshake::Succeeded);
  switch (protocolOf(TlsContext::negotiatedProtocol(stream.native_handle()))) {
    case Protocol::AcmeChallenge:
      // The handshake itself was the answer: the connection carries no HTTP.
      break;
    case Protocol::Http2:
      co_await serveHttp2(server, stream, control, remote, host);
      break;
    case Protocol::Http1:
      co_await serveHttp1(server, stream, buffer, control, remote, host);
      break;
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).close(ec);
}

}  // namespace qs::http
