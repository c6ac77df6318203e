#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "fixture.h"
#include "support/eventually.h"
#include "support/raw_connection.h"
#include "support/running_contexts.h"
#include "support/tls_strays.h"
#include "support/test_certificates.h"
#include "support/tls_client.h"
#include "support/eventually.h"

namespace qs::protection::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

http::HandshakeFailure failureFrom(const std::string& host, http::HandshakeErrc kind, std::string text) {
  return http::HandshakeFailure{host + ":51234", host, kind, std::move(text)};
}

TEST(TlsErrorFilter, FourFailuresWarnAndTheFifthOnlyBans) {
  Fixture f;
  const auto eof = failureFrom("192.0.2.7", http::HandshakeErrc::PeerClosed, "EOF");
  for (int i = 0; i < 5; ++i) f.p.tlsFilter.handleHandshakeFailure(eof);
  EXPECT_THAT(f.warnLines(), ElementsAre("Handshake error from 192.0.2.7: Abrupt handshake termination (EOF) (EOF)",
                                         "Handshake error from 192.0.2.7: Abrupt handshake termination (EOF) (EOF)",
                                         "Handshake error from 192.0.2.7: Abrupt handshake termination (EOF) (EOF)",
                                         "Handshake error from 192.0.2.7: Abrupt handshake termination (EOF) (EOF)"));
  EXPECT_THAT(f.fail2banLines(),
              ElementsAre("PROTECTION TRIGGERED: IP 192.0.2.7 automatically blocked for 30 min! Reason: 5 "
                          "handshake/connection error(s) in 60s (Abrupt handshake termination (EOF))"));
  f.p.tlsFilter.handleHandshakeFailure(eof);
  EXPECT_EQ(f.warnLines().size(), 4u);
}

TEST(TlsErrorFilter, WithTheSwitchOffEveryFailureWarns) {
  Fixture f;
  f.configure([](Config& c) { c.Fail2Ban.Enabled = false; });
  for (int i = 0; i < 8; ++i) {
    f.p.tlsFilter.handleHandshakeFailure(failureFrom("192.0.2.7", http::HandshakeErrc::PlainHttp,
                                                     "tls: first record does not look like a TLS handshake"));
  }
  EXPECT_EQ(f.warnLines().size(), 8u);
  EXPECT_FALSE(f.banned("192.0.2.7"));
}

TEST(TlsErrorFilter, AnAlreadyBannedAddressGetsNoWarningButStillCounts) {
  Fixture f;
  f.p.bans.banIP("192.0.2.7", kBanManual, "Manually blocked by administrator", 5min);
  f.p.tlsFilter.handleHandshakeFailure(failureFrom("192.0.2.7", http::HandshakeErrc::PeerClosed, "EOF"));
  EXPECT_THAT(f.warnLines(), IsEmpty());
  EXPECT_EQ(f.infractionHistory("192.0.2.7"), 1u);
}

TEST(TlsErrorFilter, FailuresTheServerClassedItselfKeepTheirClassWhateverTheirText) {
  struct Case {
    http::HandshakeErrc kind;
    std::string text;
    std::string reason;
  };
  for (const Case& c : {Case{http::HandshakeErrc::UnknownServerName, "callback failed", "Invalid hostname / SNI scan"},
                        Case{http::HandshakeErrc::SSLv2Probe, "unknown protocol", "Outdated SSLv2 / exploit probe"},
                        Case{http::HandshakeErrc::PlainHttp, "wrong version number", "HTTP request sent to HTTPS port"},
                        Case{http::HandshakeErrc::PeerClosed, "stream truncated", "Abrupt handshake termination (EOF)"},
                        Case{http::HandshakeErrc::NoCertificate,
                             "no certificate for files.example.org yet: rateLimited (next attempt in 5m0s)",
                             "Invalid TLS handshake"},
                        Case{http::HandshakeErrc::Other, "no shared cipher", "Invalid TLS handshake"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TlsErrorFilter::reasonFor(c.kind), c.reason);
    Fixture f;
    f.p.tlsFilter.handleHandshakeFailure(failureFrom("192.0.2.7", c.kind, c.text));
    EXPECT_THAT(f.warnLines(), ElementsAre("Handshake error from 192.0.2.7: " + c.reason + " (" + c.text + ")"));
  }
}

// A certificate source that refuses every hello, as one does for a name it does not serve.
class RefusingSource final : public http::CertificateSource {
 public:
  http::CertificateChoice choose(const http::ClientHello& hello) override {
    return http::CertificateChoice::refuse(http::HandshakeErrc::UnknownServerName,
                                           "host \"" + hello.serverName + "\" is not served here");
  }
};

TEST(TlsErrorFilter, ACertificateSourcesRefusalReachesTheWarningWithItsReason) {
  Fixture f;
  boost::asio::io_context io;
  http::ServerOptions options;
  options.port = "0";
  options.tls = http::TlsSettings{std::make_shared<RefusingSource>()};
  options.onHandshakeFailure = [&f](const http::HandshakeFailure& failure) { f.p.tlsFilter.handleHandshakeFailure(failure); };
  http::Server server(io, options, http::notFound, nullptr);
  ASSERT_TRUE(server.listen());
  server.start();
  auto work = boost::asio::make_work_guard(io);
  std::thread running([&io] { io.run(); });

  qs::testing::TlsClient client(server.boundPort(), {"scan.example", {"http/1.1"}});
  EXPECT_TRUE(client.handshake());
  qs::testing::eventually([&] { return !f.warnLines().empty(); }, 5s);
  EXPECT_THAT(f.warnLines(),
              ElementsAre("Handshake error from 127.0.0.1: Invalid hostname / SNI scan (host \"scan.example\" is not "
                          "served here)"));
  EXPECT_EQ(f.infractionHistory("127.0.0.1"), 1u);

  server.stop(std::chrono::steady_clock::now() + 2s);
  work.reset();
  running.join();
}

TEST(TlsErrorFilter, StrayClientsOfTheHttpsPortAreWarnedAboutByTheClassOfTheirFailure) {
  static qs::testing::TempDir certificates;
  Fixture f;
  f.configure([](Config& c) { c.Fail2Ban.Enabled = false; });  // every case from 127.0.0.1 warns
  boost::asio::io_context io;
  http::ServerOptions options;
  options.port = "0";
  options.tls = http::TlsSettings{
      std::make_shared<qs::testing::LocalhostOnly>(qs::testing::selfSigned(certificates, "localhost")), {"http/1.1"}};
  options.onHandshakeFailure = [&f](const http::HandshakeFailure& failed) { f.p.tlsFilter.handleHandshakeFailure(failed); };
  http::Server server(io, options, http::notFound, nullptr);
  (void)server.listen();
  ASSERT_NE(server.boundPort(), 0);
  server.start();
  qs::testing::RunningContexts running;
  running.run({&io});

  struct Case {
    const char* name;
    std::string bytes;  // sent before the client ends its sending
    std::string warning;
  };
  const std::string from = "Handshake error from 127.0.0.1: ";
  for (const Case& c : {
           Case{"a plain HTTP request", qs::testing::kPlainHttpGet,
                from + "HTTP request sent to HTTPS port (tls: first record does not look like a TLS handshake)"},
           Case{"an SSLv2-format hello", qs::testing::sslv2Hello(),
                from + "Outdated SSLv2 / exploit probe (tls: unsupported SSLv2 handshake received)"},
           Case{"a client that hangs up before any byte", "", from + "Abrupt handshake termination (EOF) (EOF)"},
           Case{"a client that hangs up inside its hello", qs::testing::clientHello("localhost").substr(0, 40),
                from + "Abrupt handshake termination (EOF) (EOF)"},
           Case{"a name the server does not serve", qs::testing::clientHello("scan.example"),
                from + "Invalid hostname / SNI scan (host \"scan.example\" is not served here)"},
           Case{"a client that speaks no more than TLS 1.1", qs::testing::clientHello("localhost", TLS1_1_VERSION),
                from + "Invalid TLS handshake (unsupported protocol (SSL routines))"},
       }) {
    SCOPED_TRACE(c.name);
    f.capture.clear();
    qs::testing::RawConnection client(server.boundPort());
    client.send(c.bytes);
    client.finishSending();
    EXPECT_TRUE(qs::testing::eventually([&] { return !f.warnLines().empty(); }));
    EXPECT_THAT(f.warnLines(), ElementsAre(c.warning));
  }

  server.stop(std::chrono::steady_clock::now() + 2s);
  running.stop();
}

}  // namespace
}  // namespace qs::protection::testing
