// How a failed handshake is classed from what OpenSSL and the socket report. The server's look at the first
// record is left out here: each client's bytes go to OpenSSL as they came, so the codes are OpenSSL's own.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <optional>
#include <stdexcept>

#include "http/tls_accept.h"
#include "http/tls_context.h"
#include "http/tls_socket.h"
#include "support/raw_connection.h"
#include "support/tls_strays.h"
#include "support/test_certificates.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Handshake {
  boost::system::error_code ec;
  http::HandshakeState state;
};

// The server's side of one handshake with a client that sends `bytes` and then ends its sending.
Handshake handshakeWith(http::TlsContext& context, const std::string& bytes) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  RawConnection client(acceptor.local_endpoint().port());
  tcp::socket accepted = acceptor.accept();
  client.send(bytes);
  client.finishSending();

  Handshake result;
  http::TlsSocket tls(std::move(accepted), context.native().native_handle(), {});
  http::TlsContext::attach(tls.native_handle(), &result.state);
  std::optional<boost::system::error_code> ended;
  asio::co_spawn(io, tls.handshake(), [&](std::exception_ptr, http::TlsSocket::HandshakeResult r) { ended = r.ec; });
  io.run();
  http::TlsContext::attach(tls.native_handle(), nullptr);
  result.ec = ended.value_or(asio::error::operation_aborted);
  return result;
}

// OpenSSL's reason in a code of the TLS library; 0 for any other code.
int reasonOf(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return 0;
  return ERR_GET_REASON(static_cast<unsigned long>(static_cast<unsigned int>(ec.value())));
}

TEST(TlsHandshakeFailures, EachIsClassedByWhatTheHelloShowedAndByOpenSSLsReason) {
  static TempDir dir;
  http::TlsContext context(http::TlsSettings{std::make_shared<LocalhostOnly>(selfSigned(dir, "localhost")),
                                             {"http/1.1"}});
  struct Case {
    const char* name;
    std::string bytes;
    int reason;  // what OpenSSL reported; 0 where the code is not OpenSSL's
    http::HandshakeErrc kind;
  };
  for (const Case& c : {
           Case{"a plain HTTP request", kPlainHttpGet, SSL_R_HTTP_REQUEST, http::HandshakeErrc::PlainHttp},
           Case{"a proxy request", "CONNECT localhost:443 HTTP/1.1\r\n\r\n", SSL_R_HTTPS_PROXY_REQUEST,
                http::HandshakeErrc::PlainHttp},
           // The hello carries no name, and the source refuses it for that, but it is a probe all the same.
           Case{"an SSLv2-format hello", sslv2Hello(), SSL_R_CALLBACK_FAILED, http::HandshakeErrc::SSLv2Probe},
           Case{"a client that hangs up before any byte", "", 0, http::HandshakeErrc::PeerClosed},
           Case{"a client that hangs up inside its hello", clientHello("localhost").substr(0, 40), 0,
                http::HandshakeErrc::PeerClosed},
           Case{"a name the source does not serve", clientHello("scan.example"), SSL_R_CALLBACK_FAILED,
                http::HandshakeErrc::UnknownServerName},
           Case{"a client that speaks no more than TLS 1.1", clientHello("localhost", TLS1_1_VERSION),
                SSL_R_UNSUPPORTED_PROTOCOL, http::HandshakeErrc::Other},
           Case{"another protocol's banner", "SSH-2.0-OpenSSH_9.2\r\n", SSL_R_WRONG_VERSION_NUMBER,
                http::HandshakeErrc::Other},
       }) {
    SCOPED_TRACE(c.name);
    const Handshake h = handshakeWith(context, c.bytes);
    ASSERT_TRUE(h.ec);
    EXPECT_EQ(reasonOf(h.ec), c.reason) << h.ec.message();
    EXPECT_EQ(http::handshakeErrcOf(h.ec, h.state), c.kind);
  }
}

// A certificate source that fails in a way it should not; the handshake must end as refused, not unwind
// through OpenSSL.
class ThrowingSource final : public http::CertificateSource {
 public:
  http::CertificateChoice choose(const http::ClientHello&) override { throw std::runtime_error("store gone"); }
};

TEST(TlsHandshakeFailures, ASourceThatThrowsRefusesTheHandshakeAndSaysWhy) {
  http::TlsContext context(http::TlsSettings{std::make_shared<ThrowingSource>(), {"http/1.1"}});
  const Handshake h = handshakeWith(context, clientHello("localhost"));
  ASSERT_TRUE(h.ec);
  EXPECT_TRUE(h.state.refused);
  EXPECT_EQ(h.state.refusal, http::HandshakeErrc::Other);
  EXPECT_EQ(h.state.reason, "certificate source failed: store gone");
}

TEST(TlsHandshakeFailures, TheClassesAreAnErrorCategoryOfTheirOwn) {
  const std::error_code ec = http::HandshakeErrc::PlainHttp;
  EXPECT_STREQ(ec.category().name(), "tls.handshake");
  EXPECT_EQ(ec, http::HandshakeErrc::PlainHttp);
  EXPECT_NE(ec, http::HandshakeErrc::Other);
}

}  // namespace
}  // namespace qs::testing
