// Whole orders against a real pebble on loopback: the client's requests, signatures and polling as a
// real ACME server checks them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "acme/acme_client.h"
#include "support/pebble.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tls_listener.h"

namespace qs::acme {
namespace {

using namespace std::chrono_literals;
using qs::testing::Pebble;
using qs::testing::PebbleOptions;
using qs::testing::TempDir;
using qs::testing::TlsListener;

// As in the server, a peer that closes first must not end the process: writes then fail with EPIPE.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

#define SKIP_WITHOUT_PEBBLE() \
  if (!Pebble::installed()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps.sh installs it)"

// Answers http-01 through pebble-challtestsrv and tls-alpn-01 through a TLS listener in the test, and
// remembers what is still published.
class TestResponder final : public ChallengeResponder {
 public:
  TestResponder(const Pebble& pebble, TlsListener* listener, bool wrongAnswer = false)
      : pebble_(pebble), listener_(listener), wrongAnswer_(wrongAnswer) {}
  void publishHttp01(const std::string& token, const std::string& keyAuthorization) override {
    ASSERT_TRUE(pebble_.addHttp01(token, wrongAnswer_ ? token + ".wrong" : keyAuthorization));
    std::lock_guard lock(mutex_);
    live_.insert("http-01 " + token);
    ++published_;
  }
  void withdrawHttp01(const std::string& token) override {
    pebble_.removeHttp01(token);
    std::lock_guard lock(mutex_);
    live_.erase("http-01 " + token);
  }
  void publishTlsAlpn01(const std::string& domain, const std::string& certPem, const std::string& keyPem) override {
    ASSERT_NE(listener_, nullptr);
    listener_->setCertificate(certPem, keyPem);
    std::lock_guard lock(mutex_);
    live_.insert("tls-alpn-01 " + domain);
    lastCertPem_ = certPem;
    ++published_;
  }
  void withdrawTlsAlpn01(const std::string& domain) override {
    if (listener_) listener_->setCertificate({}, {});
    std::lock_guard lock(mutex_);
    live_.erase("tls-alpn-01 " + domain);
  }
  std::set<std::string> live() const {
    std::lock_guard lock(mutex_);
    return live_;
  }
  int published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }

 private:
  const Pebble& pebble_;
  TlsListener* listener_;
  const bool wrongAnswer_;
  mutable std::mutex mutex_;
  std::set<std::string> live_;
  int published_ = 0;
  std::string lastCertPem_;
};

ClientSettings settingsFor(const Pebble& pebble, const TempDir& dir) {
  ClientSettings s;
  s.directoryUrl = pebble.directoryUrl();
  s.caBundle = pebble.apiCaFile().string();
  s.accountKeyFile = dir / "account.key";
  s.requestTimeout = 10s;
  s.maxPollInterval = 1s;
  s.orderTimeout = 60s;
  return s;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string describe(const Result<Issued>& r) {
  if (!r) return r.error().code.message() + ": " + r.error().detail;
  return "issued";
}

// The chain verifies up to pebble's root, and its leaf names the domain.
void expectChainFor(const Pebble& pebble, const TempDir& dir, const Issued& issued, const std::string& domain) {
  testing::writeFile(dir / "chain.pem", issued.chainPem);
  testing::writeFile(dir / "root.pem", pebble.rootPem());
  const auto verified = testing::runCommand({"openssl", "verify", "-CAfile", (dir / "root.pem").string(), "-untrusted",
                                             (dir / "chain.pem").string(), (dir / "chain.pem").string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  const auto text =
      testing::runCommand({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", (dir / "chain.pem").string()});
  EXPECT_THAT(text.out, ::testing::HasSubstr("DNS:" + domain));
  // The key handed back is the one the certificate was issued for.
  testing::writeFile(dir / "leaf.key", issued.keyPem);
  const auto leafPub =
      testing::runCommand({"openssl", "x509", "-noout", "-pubkey", "-in", (dir / "chain.pem").string()});
  const auto keyPub = testing::runCommand({"openssl", "pkey", "-pubout", "-in", (dir / "leaf.key").string()});
  EXPECT_FALSE(leafPub.out.empty());
  EXPECT_EQ(leafPub.out, keyPub.out);
}

TEST(AcmeOrder, Http01OrderIssuesAVerifiableChainAndWithdrawsTheAnswer) {
  SKIP_WITHOUT_PEBBLE();
  Pebble pebble;
  TempDir dir;
  TestResponder responder(pebble, nullptr);
  Client client(settingsFor(pebble, dir));

  const auto result = client.obtain("www.acme-http.test", ChallengeType::Http01, responder);
  ASSERT_TRUE(result.has_value()) << describe(result);
  expectChainFor(pebble, dir, result.value(), "www.acme-http.test");
  EXPECT_EQ(responder.published(), 1);
  EXPECT_TRUE(responder.live().empty());

  struct stat st {};
  ASSERT_EQ(::stat((dir / "account.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AcmeOrder, TlsAlpn01OrderIssuesWithTheClientsValidationCertificate) {
  SKIP_WITHOUT_PEBBLE();
  TlsListener listener;
  PebbleOptions options;
  options.tlsPort = listener.port();
  Pebble pebble(options);
  TempDir dir;
  TestResponder responder(pebble, &listener);
  Client client(settingsFor(pebble, dir));

  const auto result = client.obtain("alpn.acme.test", ChallengeType::TlsAlpn01, responder);
  ASSERT_TRUE(result.has_value()) << describe(result);
  expectChainFor(pebble, dir, result.value(), "alpn.acme.test");
  EXPECT_GE(listener.handshakes(), 1);  // pebble validated against the certificate this client made
  EXPECT_TRUE(responder.live().empty());
}

TEST(AcmeOrder, FailedValidationIsChallengeInvalidWithTheCasReasonAndWithdrawsTheAnswer) {
  SKIP_WITHOUT_PEBBLE();
  Pebble pebble;
  TempDir dir;
  TestResponder responder(pebble, nullptr, /*wrongAnswer=*/true);
  Client client(settingsFor(pebble, dir));
  const auto result = client.obtain("wrong.acme.test", ChallengeType::Http01, responder);
  ASSERT_TRUE(result.has_error());
  const Error& f = result.error();
  EXPECT_EQ(f.code, AcmeErrc::ChallengeInvalid);
  EXPECT_THAT(f.detail, ::testing::HasSubstr("urn:ietf:params:acme:error:unauthorized"));
  EXPECT_EQ(responder.published(), 1);
  EXPECT_TRUE(responder.live().empty());
}

TEST(AcmeOrder, SecondOrderReusesTheAccountKeyAndAccount) {
  SKIP_WITHOUT_PEBBLE();
  Pebble pebble;
  TempDir dir;
  TestResponder responder(pebble, nullptr);
  auto withContact = settingsFor(pebble, dir);
  withContact.contactEmail = "ops@example.org";
  Client first(withContact);
  ASSERT_TRUE(first.obtain("one.acme.test", ChallengeType::Http01, responder).has_value());
  const std::string key = testing::readFile(dir / "account.key");
  ASSERT_THAT(key, ::testing::HasSubstr("PRIVATE KEY"));

  Client second(settingsFor(pebble, dir));
  const auto result = second.obtain("two.acme.test", ChallengeType::Http01, responder);
  ASSERT_TRUE(result.has_value()) << describe(result);
  EXPECT_EQ(testing::readFile(dir / "account.key"), key);
}

TEST(AcmeOrder, BadNonceIsSignedAgainOnceWithTheFreshNonce) {
  SKIP_WITHOUT_PEBBLE();
  TempDir dir;
  // Every nonce refused: the client tries a second time, with the nonce of the refusal, and then gives up
  // rather than loop.
  {
    PebbleOptions options;
    options.nonceRejectPercent = 100;
    Pebble pebble(options);
    TestResponder responder(pebble, nullptr);
    Client client(settingsFor(pebble, dir));
    const auto result = client.obtain("nonce.acme.test", ChallengeType::Http01, responder);
    ASSERT_TRUE(result.has_error());
    const Error& f = result.error();
    EXPECT_EQ(f.code, AcmeErrc::Refused);
    EXPECT_THAT(f.detail, ::testing::HasSubstr("badNonce"));
    EXPECT_EQ(responder.published(), 0);
    // Pebble logs each request: newAccount went out twice, and the second time with the nonce that came with
    // the refusal, not one fetched anew.
    const std::string log = pebble.log();
    EXPECT_EQ(occurrences(log, "POST /sign-me-up"), 2) << log;
    EXPECT_EQ(occurrences(log, "/nonce-plz"), 1) << log;
  }
}

// A port that takes connections (the kernel completes them) and never says a word: pebble's validator
// waits there, so the authorization stays pending.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen failed");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AcmeOrder, PollingEndsAtTheOrderTimeoutOrWhenCancelledAndWithdrawsTheAnswer) {
  SKIP_WITHOUT_PEBBLE();
  SilentPort silent;
  PebbleOptions options;
  options.tlsPort = silent.port();
  Pebble pebble(options);
  TempDir dir;
  TlsListener unused;
  {
    TestResponder responder(pebble, &unused);
    auto settings = settingsFor(pebble, dir);
    settings.orderTimeout = 2s;
    Client client(settings);
    const auto start = std::chrono::steady_clock::now();
    const auto result = client.obtain("slow.acme.test", ChallengeType::TlsAlpn01, responder);
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().code, AcmeErrc::ChallengeInvalid);
    EXPECT_THAT(result.error().detail, ::testing::HasSubstr("did not finish within 2 s"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(responder.published(), 1);
    EXPECT_TRUE(responder.live().empty());
  }
  {
    TestResponder responder(pebble, &unused);
    Client client(settingsFor(pebble, dir));  // a 60 s order timeout
    std::thread stopper([&] {
      for (int i = 0; i < 500 && responder.published() == 0; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(300ms);
      client.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = client.obtain("cancel.acme.test", ChallengeType::TlsAlpn01, responder);
    stopper.join();
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().code, AcmeErrc::Transport);
    EXPECT_THAT(result.error().detail, ::testing::HasSubstr("cancelled"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(responder.published(), 1);
    EXPECT_TRUE(responder.live().empty());
    // Once cancelled, the client stays so.
    EXPECT_TRUE(client.obtain("cancel.acme.test", ChallengeType::Http01, responder).has_error());
    EXPECT_EQ(responder.published(), 1);
  }
}

TEST(AcmeOrder, StoppedCaIsATransportFailureWithinTheRequestTimeout) {
  SKIP_WITHOUT_PEBBLE();
  Pebble pebble;
  TempDir dir;
  TestResponder responder(pebble, nullptr);
  pebble.stop();
  Client client(settingsFor(pebble, dir));
  const auto start = std::chrono::steady_clock::now();
  const auto result = client.obtain("down.acme.test", ChallengeType::Http01, responder);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code, AcmeErrc::Transport) << result.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qs::acme
