// The HTTPS side of the HTTP layer in this process: certificates chosen per handshake by a source that can be
// swapped, can refuse and can make a handshake wait; what is negotiated after the handshake; the TLS 1.2
// suites offered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/process.h"
#include "support/raw_connection.h"
#include "support/running_contexts.h"
#include "support/test_certificates.h"
#include "support/tls_client.h"
#include "support/eventually.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string kHelloRequest = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";

asio::awaitable<void> hello(http::Exchange& ex) { co_await ex.respond(http::Response{}, "hello\n"); }

bool answersHello(const std::string& answer) {
  return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && answer.ends_with("\r\n\r\nhello\n");
}

// A certificate source the test steers: it serves its certificate, or refuses every hello, or holds hellos
// until the test releases them.
class SteeredSource final : public http::CertificateSource {
 public:
  explicit SteeredSource(std::shared_ptr<const http::ServedCertificate> certificate)
      : certificate_(std::move(certificate)) {}

  http::CertificateChoice choose(const http::ClientHello& hello) override {
    std::lock_guard lock(mutex_);
    names_.push_back(hello.serverName);
    if (refusal_) return http::CertificateChoice::refuse(http::HandshakeErrc::UnknownServerName, *refusal_);
    if (held_) return http::CertificateChoice::wait(held_);
    return http::CertificateChoice::serve(certificate_);
  }
  void refuse(std::string reason) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(reason);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = std::make_shared<http::ReadySignal>();
  }
  void release() {
    std::shared_ptr<http::ReadySignal> held;
    {
      std::lock_guard lock(mutex_);
      held = std::move(held_);
    }
    if (held) held->fire();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const http::ServedCertificate> certificate_;
  std::optional<std::string> refusal_;
  std::shared_ptr<http::ReadySignal> held_;
  std::vector<std::string> names_;
};

// An HTTPS server and a plain one, both on one worker thread, so anything that blocked that thread would hold
// up both.
class TlsLocalServer {
 public:
  explicit TlsLocalServer(std::shared_ptr<http::CertificateSource> source,
                          std::vector<std::string> protocols = {"http/1.1"},
                          std::chrono::milliseconds headerTimeout = 1s) {
    routes_.add("/hello", hello);
    auto handler = [this](http::Exchange& ex) { return routes_(ex); };
    http::ServerOptions tls;
    tls.port = "0";
    tls.headerTimeout = headerTimeout;
    tls.workers = {&worker_};
    tls.tls = http::TlsSettings{std::move(source), std::move(protocols)};
    tls.onHandshakeFailure = [this](const http::HandshakeFailure& f) {
      std::lock_guard lock(mutex_);
      failures_.push_back(f);
    };
    http::ServerOptions plain;
    plain.port = "0";
    plain.workers = {&worker_};
    for (auto* options : {&tls, &plain}) {
      servers_.push_back(std::make_unique<http::Server>(main_, *options, handler, nullptr));
      if (auto listened = servers_.back()->listen(); !listened) throw std::runtime_error(listened.error().message());
      servers_.back()->start();
    }
    threads_.run({&main_, &worker_});
  }
  ~TlsLocalServer() {
    for (auto& s : servers_) s->stop(Clock::now() + 2s);
    threads_.stop();
  }

  int tlsPort() const { return servers_[0]->boundPort(); }
  int plainPort() const { return servers_[1]->boundPort(); }
  std::vector<http::HandshakeFailure> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  asio::io_context main_;
  asio::io_context worker_;
  http::Router routes_;
  std::vector<std::unique_ptr<http::Server>> servers_;
  RunningContexts threads_;
  std::mutex mutex_;
  std::vector<http::HandshakeFailure> failures_;
};

const TempDir& certificateDir() {
  static TempDir dir;
  return dir;
}

TEST(TlsCertificates, ASwappedCertificateIsPresentedToTheNextHandshakeWhileOpenConnectionsKeepWorking) {
  auto source = std::make_shared<http::FixedCertificateSource>(selfSigned(certificateDir(), "alpha"));
  TlsLocalServer s(source);

  TlsClient before(s.tlsPort(), {"localhost", {"http/1.1"}});
  ASSERT_FALSE(before.handshake());
  EXPECT_EQ(before.peerCommonName(), "alpha");
  ASSERT_TRUE(before.send(kHelloRequest));
  EXPECT_TRUE(answersHello(before.readAnswer()));

  source->replace(selfSigned(certificateDir(), "beta"));

  TlsClient after(s.tlsPort(), {"localhost", {"http/1.1"}});
  ASSERT_FALSE(after.handshake());
  EXPECT_EQ(after.peerCommonName(), "beta");
  ASSERT_TRUE(after.send(kHelloRequest));
  EXPECT_TRUE(answersHello(after.readAnswer()));

  // The connection made before the swap goes on with the certificate it was given.
  ASSERT_TRUE(before.send(kHelloRequest));
  EXPECT_TRUE(answersHello(before.readAnswer()));
  EXPECT_EQ(before.peerCommonName(), "alpha");
}

// Each certificate dropped as the next comes in: a new one may be built where the old one was, and must still be
// the one presented.
TEST(TlsCertificates, CertificatesReplacedInTurnAreEachPresentedToTheNextHandshake) {
  auto source = std::make_shared<http::FixedCertificateSource>(selfSigned(certificateDir(), "first"));
  TlsLocalServer s(source);
  for (const std::string name : {"second", "third", "fourth", "fifth"}) {
    source->replace(selfSigned(certificateDir(), name));
    TlsClient client(s.tlsPort(), {"localhost", {"h2", "http/1.1"}});
    ASSERT_FALSE(client.handshake()) << name;
    EXPECT_EQ(client.peerCommonName(), name);
    EXPECT_EQ(client.negotiatedProtocol(), "http/1.1") << name;  // the server offers only HTTP/1.1 here
  }
}

TEST(TlsCertificates, AHandshakeWaitingForItsCertificateHoldsUpNoOtherConnectionOnItsWorker) {
  auto source = std::make_shared<SteeredSource>(selfSigned(certificateDir(), "alpha"));
  // The handshake waits for as long as the test holds the certificate back, however slowly the test runs.
  TlsLocalServer s(source, {"http/1.1"}, 60s);
  source->hold();

  std::atomic<bool> handshook{false};
  std::string answer;
  std::thread waiting([&] {
    TlsClient c(s.tlsPort(), {"localhost", {"http/1.1"}});
    if (c.handshake(10s)) return;
    handshook = true;
    if (c.send(kHelloRequest)) answer = c.readAnswer();
  });
  qs::testing::eventually([&] { return !source->names().empty(); }, 5s);
  ASSERT_EQ(source->names(), std::vector<std::string>{"localhost"});

  // The worker that holds the waiting handshake answers plain requests meanwhile: a worker blocked by it would
  // answer only after the release below.
  RawConnection plain(s.plainPort());
  plain.send(kHelloRequest);
  EXPECT_THAT(plain.read(10s, "hello\n").data, HasSubstr("hello\n"));
  EXPECT_FALSE(handshook);

  source->release();
  waiting.join();
  EXPECT_TRUE(handshook);
  EXPECT_TRUE(answersHello(answer)) << answer;
  for (const auto& f : s.failures()) ADD_FAILURE() << f.errorText;
}

TEST(TlsCertificates, AWaitingHandshakeEndsAtTheHeaderTimeoutOrWhenItsClientLeaves) {
  auto source = std::make_shared<SteeredSource>(selfSigned(certificateDir(), "alpha"));
  source->hold();
  {
    TlsLocalServer s(source);
    {
      SCOPED_TRACE("the certificate never comes: the header timeout ends the handshake");
      TlsClient c(s.tlsPort(), {"localhost", {"http/1.1"}});
      const auto start = Clock::now();
      // The client waits far longer than the timeout, so that the server's cut is told from the client's own
      // however late a loaded machine runs it.
      EXPECT_TRUE(c.handshake(60s));
      const auto took = Clock::now() - start;
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 30s);
      qs::testing::eventually([&] { return !s.failures().empty(); }, 10s);
      ASSERT_EQ(s.failures().size(), 1u);
      EXPECT_EQ(s.failures()[0].kind, http::HandshakeErrc::Other);
      EXPECT_THAT(s.failures()[0].errorText, HasSubstr("timeout"));
    }
  }
  {
    SCOPED_TRACE("the client hangs up while it waits: reported as such, long before the header timeout");
    TlsLocalServer s(source, {"http/1.1"}, 60s);
    TlsClient c(s.tlsPort(), {"localhost", {"http/1.1"}});
    EXPECT_TRUE(c.handshake(300ms));  // gives up and closes its socket while the server waits
    qs::testing::eventually([&] { return !s.failures().empty(); }, 10s);
    ASSERT_EQ(s.failures().size(), 1u);
    EXPECT_EQ(s.failures()[0].kind, http::HandshakeErrc::PeerClosed);
  }
  // Fired after the server and its worker are gone: the handshakes' waiters went with them.
  source->release();
}

TEST(TlsCertificates, ARefusalReachesTheFailureReportWithTheSourcesReason) {
  auto source = std::make_shared<SteeredSource>(selfSigned(certificateDir(), "alpha"));
  TlsLocalServer s(source);
  source->refuse("host \"scan.example\" is not served here");
  TlsClient c(s.tlsPort(), {"scan.example", {"http/1.1"}});
  EXPECT_TRUE(c.handshake());
  qs::testing::eventually([&] { return !s.failures().empty(); }, 10s);
  ASSERT_EQ(s.failures().size(), 1u);
  EXPECT_EQ(s.failures()[0].host, "127.0.0.1");
  EXPECT_EQ(s.failures()[0].kind, http::HandshakeErrc::UnknownServerName);
  EXPECT_EQ(s.failures()[0].errorText, "host \"scan.example\" is not served here");
  EXPECT_EQ(source->names(), std::vector<std::string>{"scan.example"});
}

// The error code of the first GOAWAY among the HTTP/2 frames a server sent, if any.
std::optional<std::uint32_t> goawayCode(const std::string& frames) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frames[i])); };
  for (std::size_t at = 0; at + 9 <= frames.size();) {
    const std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    if (byte(at + 3) == 7 && length >= 8 && at + 9 + length <= frames.size())
      return (byte(at + 13) << 24) | (byte(at + 14) << 16) | (byte(at + 15) << 8) | byte(at + 16);
    at += 9 + length;
  }
  return std::nullopt;
}

TEST(TlsProtocols, AcmeTlsClosesAfterTheHandshakeAndHttp11IsServed) {
  TlsLocalServer s(std::make_shared<http::FixedCertificateSource>(selfSigned(certificateDir(), "alpha")),
                   {"h2", "http/1.1", "acme-tls/1"});
  {
    SCOPED_TRACE("a challenge connection: the handshake is all it gets");
    TlsClient c(s.tlsPort(), {"localhost", {"acme-tls/1"}});
    ASSERT_FALSE(c.handshake());
    EXPECT_EQ(c.negotiatedProtocol(), "acme-tls/1");
    c.send(kHelloRequest);
    EXPECT_TRUE(c.closedWithoutData());
  }
  for (const std::vector<std::string>& offered :
       {std::vector<std::string>{"http/1.1"}, std::vector<std::string>{"spdy/3", "http/1.1"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(offered.empty() ? "no ALPN at all" : offered.front());
    TlsClient c(s.tlsPort(), {"localhost", offered});
    ASSERT_FALSE(c.handshake());
    EXPECT_EQ(c.negotiatedProtocol(), offered.empty() ? "" : "http/1.1");
    ASSERT_TRUE(c.send(kHelloRequest));
    EXPECT_TRUE(answersHello(c.readAnswer()));
  }
  {
    SCOPED_TRACE("a client that prefers h2 gets it, and HTTP/1.1 bytes in place of its preface end the connection");
    TlsClient c(s.tlsPort(), {"localhost", {"h2", "http/1.1"}});
    ASSERT_FALSE(c.handshake());
    EXPECT_EQ(c.negotiatedProtocol(), "h2");
    ASSERT_TRUE(c.send(kHelloRequest));
    const std::string reply = c.readAnswer();
    EXPECT_EQ(reply.find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(goawayCode(reply), 1u);  // PROTOCOL_ERROR
  }
  {
    SCOPED_TRACE("a malformed frame after a proper preface ends the connection the same way");
    TlsClient c(s.tlsPort(), {"localhost", {"h2"}});
    ASSERT_FALSE(c.handshake());
    // The preface, an empty SETTINGS, then a DATA frame on stream 0, which no DATA frame may use.
    const std::string frames = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                               std::string("\0\0\0\x04\0\0\0\0\0", 9) + std::string("\0\0\x01\0\0\0\0\0\0x", 10);
    ASSERT_TRUE(c.send(frames));
    EXPECT_EQ(goawayCode(c.readAnswer()), 1u);
  }
  EXPECT_TRUE(s.failures().empty());
}

TEST(TlsCertificates, PemTextWithABrokenOrMismatchedPartIsRefused) {
  const TempDir& dir = certificateDir();
  selfSigned(dir, "leaf");
  selfSigned(dir, "other");
  const std::string leaf = readFile(dir / "leaf.crt"), key = readFile(dir / "leaf.key");
  const std::string other = readFile(dir / "other.crt"), otherKey = readFile(dir / "other.key");
  std::string broken = other;
  broken.replace(broken.find("MII") + 3, 8, "!!!!!!!!");
  struct Case {
    const char* name;
    std::string chain;
    std::string key;
    bool loads;
  };
  for (const Case& c : {Case{"leaf alone", leaf, key, true}, Case{"leaf and an intermediate", leaf + other, key, true},
                        Case{"a broken intermediate", leaf + broken, key, false},
                        Case{"the key of another certificate", leaf, otherKey, false},
                        Case{"no certificate", "", key, false}, Case{"no key", leaf, "", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::ServedCertificate::fromPem(c.chain, c.key).has_value(), c.loads);
  }
}

TEST(TlsProtocols, Tls12OffersOnlyForwardSecretAeadSuites) {
  // An RSA certificate, so static-RSA suites would be possible if they were offered.
  TlsLocalServer s(std::make_shared<http::FixedCertificateSource>(selfSigned(certificateDir(), "rsa", "rsa")));
  struct Case {
    std::string cipher;
    bool accepted;
  };
  for (const Case& c : {Case{"ECDHE-RSA-AES128-GCM-SHA256", true}, Case{"ECDHE-RSA-AES256-GCM-SHA384", true},
                        Case{"ECDHE-RSA-CHACHA20-POLY1305", true}, Case{"ECDHE-RSA-AES128-SHA", false},
                        Case{"ECDHE-RSA-AES256-SHA384", false}, Case{"AES128-GCM-SHA256", false},
                        Case{"AES256-SHA256", false}, Case{"AES128-SHA", false}}) {
    SCOPED_TRACE(c.cipher);
    const auto r = runCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.tlsPort()),
                               "-servername", "localhost", "-tls1_2", "-cipher", c.cipher},
                              "", 10s);
    EXPECT_EQ(r.exitCode == 0, c.accepted) << r.out << r.err;
    if (c.accepted) {
      EXPECT_THAT(r.out, HasSubstr("Cipher is " + c.cipher));
    }
  }
  const auto tls13 = runCommand(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.tlsPort()), "-tls1_3"}, "", 10s);
  EXPECT_EQ(tls13.exitCode, 0) << tls13.err;
  EXPECT_THAT(tls13.out, HasSubstr("TLSv1.3"));
}

}  // namespace
}  // namespace qs::testing
