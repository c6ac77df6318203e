#include "core/http/tls_accept.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http/error.hpp>
#include <span>

#include "core/http/http1_session.h"
#include "core/http/tls_context.h"

namespace qs::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr std::size_t kTlsReadBufferBytes = 64 * 1024;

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

// The application protocol a connection speaks after its handshake.
enum class Protocol { Http1, Http2, AcmeChallenge };
Protocol protocolOf(const std::string& alpn) {
  if (alpn == "h2") return Protocol::Http2;
  if (alpn == "acme-tls/1") return Protocol::AcmeChallenge;
  return Protocol::Http1;  // "http/1.1", or no agreement at all
}

}  // namespace

awaitable<void> acceptTls(Server::Impl& server, tcp::socket& socket, beast::flat_buffer& buffer,
                          ConnectionControl& control, const std::string& remote, const std::string& host) {
  auto report = [&](HandshakeErrc kind, std::string text) {
    // Connections cut by our own shutdown are not the peer's fault.
    if (server.stopping.load()) return;
    if (server.opts.onHandshakeFailure)
      server.opts.onHandshakeFailure(HandshakeFailure{remote, host, kind, std::move(text)});
  };
  auto reportError = [&](const boost::system::error_code& ec) {
    if (control.timedOut) return report(HandshakeErrc::Other, boost::system::error_code(beast::error::timeout).message());
    if (peerHungUp(ec)) return report(HandshakeErrc::PeerClosed, "EOF");
    report(HandshakeErrc::Other, ec.message());
  };
  // One deadline covers detection and handshake: a client that stalls anywhere before its first request header
  // is complete is dropped after the header timeout.
  control.expireAfter(server.opts.headerTimeout);
  auto [dec, isTls] = co_await beast::async_detect_ssl(socket, buffer, useTuple);
  if (dec) {
    reportError(dec);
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
      co_await writeRaw(socket, std::string("HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                            "Connection: close\r\n\r\n"
                                            "Client sent an HTTP request to an HTTPS server.\n"));
      co_await lingeringClose(socket, control);
    }
    co_return;
  }

  TlsStream stream(std::move(socket), server.tls->native());
  // Whatever way this step ends, nothing may reach the stream through the connection's close afterwards.
  struct ForgetClose {
    ConnectionControl& control;
    ~ForgetClose() { control.close = nullptr; }
  } forgetClose{control};
  HandshakeState state;
  TlsContext::attach(stream.native_handle(), &state);
  // A certificate source that is not ready yet parks the handshake on this timer, which its signal cancels.
  auto wake = std::make_shared<asio::steady_timer>(stream.get_executor());
  // The plain socket is moved-from now: a shutdown or deadline must close the socket through the TLS stream.
  control.close = [&stream, wake] {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).close(ec);
    wake->cancel();
  };
  for (;;) {
    auto [hec, used] = co_await stream.async_handshake(asio::ssl::stream_base::server, buffer.data(), useTuple);
    buffer.consume(used);
    if (!hec) break;
    if (state.waitFor && !control.timedOut && !server.stopping.load()) {
      // A failed handshake reports no bytes used, but the engine has them: it read the hello whole before asking
      // the source, and it takes a full record's worth of input at once, more than detection ever buffers.
      buffer.consume(buffer.size());
      std::shared_ptr<ReadySignal> ready = std::move(state.waitFor);
      wake->expires_at(control.deadline);
      ready->onFire([executor = stream.get_executor(), weak = std::weak_ptr<asio::steady_timer>(wake)] {
        asio::post(executor, [weak] {
          if (auto timer = weak.lock()) timer->cancel();
        });
      });
      co_await wake->async_wait(useTuple);
      if (!control.timedOut && coarseNow() < control.deadline && !server.stopping.load()) continue;
      if (!control.timedOut && !server.stopping.load()) control.timedOut = true;  // the timer saw it first
    }
    if (state.refused) {
      report(state.refusal, state.reason);
    } else if (state.sslv2 && !control.timedOut) {
      report(HandshakeErrc::SSLv2Probe, hec.message());
    } else {
      reportError(hec);
    }
    TlsContext::attach(stream.native_handle(), nullptr);
    co_return;
  }
  TlsContext::attach(stream.native_handle(), nullptr);

  switch (protocolOf(TlsContext::negotiatedProtocol(stream.native_handle()))) {
    case Protocol::AcmeChallenge:
      // The handshake itself was the answer: the connection carries no HTTP.
      break;
    case Protocol::Http2:
      // Not offered until the HTTP/2 session exists.
      break;
    case Protocol::Http1:
      // Reads take at most the buffer's free space; left at its small starting size, a 16 KiB TLS record would be
      // handed up 512 bytes per completed read, each a trip through the scheduler.
      buffer.reserve(kTlsReadBufferBytes);
      co_await serveHttp1(server, stream, buffer, control, remote, host);
      break;
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).close(ec);
}

}  // namespace qs::http
