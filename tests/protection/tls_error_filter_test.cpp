#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "fixture.h"
#include "support/tls_client.h"
#include "support/eventually.h"

namespace qs::protection::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Points the process's standard error at a file for the lifetime of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& file) : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(TlsErrorFilter, ClassifiesByTheFirstMatchingFragment) {
  struct Case {
    const char* text;
    const char* reason;
  };
  for (const Case& c : {
           Case{"acme/autocert: host \"x.example\" not configured in HostWhitelist", "Invalid hostname / SNI scan"},
           Case{"tls: unsupported SSLv2 handshake received", "Outdated SSLv2 / exploit probe"},
           Case{"tls: first record does not look like a TLS handshake", "HTTP request sent to HTTPS port"},
           Case{"EOF", "Abrupt handshake termination (EOF)"},
           Case{"unsupported SSLv2 then EOF", "Outdated SSLv2 / exploit probe"},
           Case{"eof", "Invalid TLS handshake"},
           Case{"no shared cipher", "Invalid TLS handshake"},
           Case{"", "Invalid TLS handshake"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TlsErrorFilter::classify(c.text), c.reason);
  }
}

TEST(TlsErrorFilter, FourFailuresWarnAndTheFifthOnlyBans) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.p.tlsFilter.handleHandshakeFailure("192.0.2.7", "EOF");
  EXPECT_THAT(f.warnLines(), ElementsAre("Handshake error from 192.0.2.7: Abrupt handshake termination (EOF) (EOF)",
                                         "Handshake error from 192.0.2.7: Abrupt handshake termination (EOF) (EOF)",
                                         "Handshake error from 192.0.2.7: Abrupt handshake termination (EOF) (EOF)",
                                         "Handshake error from 192.0.2.7: Abrupt handshake termination (EOF) (EOF)"));
  EXPECT_THAT(f.fail2banLines(),
              ElementsAre("PROTECTION TRIGGERED: IP 192.0.2.7 automatically blocked for 30 min! Reason: 5 "
                          "handshake/connection error(s) in 60s (Abrupt handshake termination (EOF))"));
  f.p.tlsFilter.handleHandshakeFailure("192.0.2.7", "EOF");
  EXPECT_EQ(f.warnLines().size(), 4u);
}

TEST(TlsErrorFilter, WithTheSwitchOffEveryFailureWarns) {
  Fixture f;
  f.configure([](Config& c) { c.Fail2Ban.Enabled = false; });
  for (int i = 0; i < 8; ++i) {
    f.p.tlsFilter.handleHandshakeFailure("192.0.2.7", "tls: first record does not look like a TLS handshake");
  }
  EXPECT_EQ(f.warnLines().size(), 8u);
  EXPECT_FALSE(f.banned("192.0.2.7"));
}

TEST(TlsErrorFilter, HandshakeLinesAreParsedIntoHostAndErrorText) {
  struct Case {
    const char* line;
    const char* host;
    const char* warning;
  };
  for (const Case& c : {
           Case{"http: TLS handshake error from 192.0.2.7:51234: EOF\n", "192.0.2.7",
                "Handshake error from 192.0.2.7: Abrupt handshake termination (EOF) (EOF)"},
           Case{"TLS handshake error from 192.0.2.7:443\n", "192.0.2.7",
                "Handshake error from 192.0.2.7: Invalid TLS handshake ()"},
           Case{"TLS handshake error from [2001:db8::1]:443: tls: first record does not look like a TLS handshake",
                "2001:db8::1",
                "Handshake error from 2001:db8::1: HTTP request sent to HTTPS port (tls: first record does not look "
                "like a TLS handshake)"},
           Case{"TLS handshake error from  scanner.example : remote error: tls: bad certificate ", "scanner.example",
                "Handshake error from scanner.example: Invalid TLS handshake (remote error: tls: bad certificate)"},
       }) {
    SCOPED_TRACE(c.line);
    Fixture f;
    f.p.tlsFilter.write(c.line);
    EXPECT_THAT(f.warnLines(), ElementsAre(c.warning));
    EXPECT_EQ(f.infractionHistory(c.host), 1u);
  }
}

TEST(TlsErrorFilter, LinesWithoutAnAddressAreDroppedSilently) {
  for (const char* line : {"TLS handshake error from : EOF", "TLS handshake error from ", "x TLS handshake error from :443: EOF"}) {
    SCOPED_TRACE(line);
    Fixture f;
    StderrToFile err(f.dir / "stderr");
    f.p.tlsFilter.write(line);
    EXPECT_EQ(f.capture.text(), "");
    EXPECT_THAT(f.p.bans.tables().lock()->infractions, IsEmpty());
    EXPECT_EQ(qs::testing::readFile(f.dir / "stderr"), "");
  }
}

TEST(TlsErrorFilter, OtherServerLinesGoToStandardErrorByteForByte) {
  Fixture f;
  const std::string line = "http: Accept error: accept tcp [::]:443: too many open files; retrying in 5ms\n";
  {
    StderrToFile err(f.dir / "stderr");
    f.p.tlsFilter.write(line);
    f.p.tlsFilter.write("http: TLS handshake error from 192.0.2.7:1: EOF\n");
  }
  EXPECT_EQ(qs::testing::readFile(f.dir / "stderr"), line);
  EXPECT_EQ(f.warnLines().size(), 1u);
}

TEST(TlsErrorFilter, AnAlreadyBannedAddressGetsNoWarningButStillCounts) {
  Fixture f;
  f.p.bans.banIP("192.0.2.7", kBanManual, "Manually blocked by administrator", 5min);
  f.p.tlsFilter.handleHandshakeFailure("192.0.2.7", "EOF");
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
                        Case{http::HandshakeErrc::Other, "EOF", "Abrupt handshake termination (EOF)"},
                        Case{http::HandshakeErrc::Other, "no shared cipher", "Invalid TLS handshake"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TlsErrorFilter::reasonFor(c.kind, c.text), c.reason);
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

  server.shutdown(std::chrono::steady_clock::now() + 2s);
  work.reset();
  running.join();
}

}  // namespace
}  // namespace qs::protection::testing
