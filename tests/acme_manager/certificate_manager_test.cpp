#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "acme/certificate_manager.h"
#include "core/config.h"
#include "metrics/metrics.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_issuer.h"

namespace qs::acme {
namespace {

using qs::testing::eventually;

using namespace std::chrono_literals;
using qs::testing::FakeClock;
using qs::testing::LogCapture;
using qs::testing::TempDir;

constexpr const char* kDomain = "files.example.org";
constexpr const char* kTestDirectory = "https://127.0.0.1:14000/dir";


// A stand-in for the CA behind the client's obtain: up (issuing certificates for the fake clock's present) or down.
struct Ca final : Issuer {
  explicit Ca(const FakeClock& c) : clock(c) {}
  const FakeClock& clock;
  std::chrono::seconds lifetime = 90 * 24h;
  std::chrono::seconds backdate{0};
  std::atomic<bool> up{true};
  AcmeErrc failure = AcmeErrc::Transport;
  std::optional<std::chrono::seconds> retry;  // the Retry-After it sends while down; set before the manager starts
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;  // orders wait at the CA until the test lets them go
  std::vector<ChallengeType> calls;

  Result<Issued> obtain(const std::string& domain, ChallengeType type, ChallengeResponder&) override {
    {
      std::unique_lock lock(mutex);
      calls.push_back(type);
      released.wait(lock, [this] { return !held; });
    }
    if (!up.load()) return Error{failure, "the CA is down"};
    const auto now = std::chrono::floor<std::chrono::seconds>(clock.wallNow());
    return qs::testing::selfSigned(domain, now - backdate, now - backdate + lifetime);
  }
  std::optional<std::chrono::seconds> retryAfter() const override { return up.load() ? std::nullopt : retry; }
  std::vector<ChallengeType> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    released.notify_all();
  }
};

struct ManagerTest : ::testing::Test {
  TempDir dir;
  FakeClock clock{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  ConfigStore config{dir / "config.json"};
  LogCapture capture{config, clock};
  // Owned by the fixture, which outlives every manager it makes.
  std::shared_ptr<Ca> caHandle = std::make_shared<Ca>(clock);
  Ca& ca = *caHandle;
  static std::string readFile(const std::filesystem::path& p) { return qs::testing::readFile(p); }

  std::unique_ptr<CertificateManager> make(std::string domain = kDomain, std::string directory = kTestDirectory) {
    return std::make_unique<CertificateManager>(
        ManagerSettings{std::move(domain), std::move(directory), dir / "certs"}, caHandle, clock, capture.log());
  }

  static http::ClientHello hello(std::string serverName, std::vector<std::string> protocols = {"http/1.1"}) {
    return http::ClientHello{std::move(serverName), std::move(protocols)};
  }

  // What the manager's thread would do next at the fake clock's present.
  NextStep nextStep(CertificateManager& m) const { return m.nextStep(clock.monotonicNow(), clock.wallNow()); }

  // Asks as a handshake would and, when told to wait, waits for the signal; returns the final choice.
  static http::CertificateChoice handshake(CertificateManager& m, const std::string& serverName = kDomain) {
    for (int i = 0; i < 100; ++i) {
      auto choice = m.choose(hello(serverName));
      if (choice.kind != http::CertificateChoice::Kind::Wait) return choice;
      auto fired = std::make_shared<std::atomic<bool>>(false);
      auto waiter = std::make_shared<const http::ReadySignal::Waiter>([fired] { fired->store(true); });
      choice.ready->onFire(waiter);
      EXPECT_TRUE(eventually([&] { return fired->load(); })) << "a waiting handshake was never woken";
    }
    return http::CertificateChoice::refuse(http::HandshakeErrc::Other, "kept waiting");
  }
};

TEST_F(ManagerTest, HandshakesWhileTheCaIsDownStartNoMoreOrdersThanTheBackoffAllows) {
  ca.up = false;
  auto m = make();
  m->start();
  // A burst of handshakes: one order, and every handshake waits for it or is refused after it.
  std::vector<http::CertificateChoice> burst;
  for (int i = 0; i < 50; ++i) burst.push_back(m->choose(hello(kDomain)));
  EXPECT_EQ(burst.front().kind, http::CertificateChoice::Kind::Wait);
  const auto first = handshake(*m);
  EXPECT_EQ(first.kind, http::CertificateChoice::Kind::Refuse);
  EXPECT_NE(first.reason.find("the CA is down (next attempt in 1m0s)"), std::string::npos) << first.reason;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(m->choose(hello(kDomain)).kind, http::CertificateChoice::Kind::Refuse);
  EXPECT_TRUE(m->ensureCertificate().has_error());  // the warm-up shares the backoff
  EXPECT_EQ(m->ordersStarted(), 1u);

  clock.advance(59s);
  m->poke();
  EXPECT_EQ(m->choose(hello("")).kind, http::CertificateChoice::Kind::Refuse);  // no server name: the domain
  EXPECT_EQ(m->ordersStarted(), 1u);

  clock.advance(1s);
  const auto second = handshake(*m, "");
  EXPECT_NE(second.reason.find("(next attempt in 2m0s)"), std::string::npos) << second.reason;
  EXPECT_EQ(m->ordersStarted(), 2u);

  ca.up = true;
  clock.advance(2min);
  EXPECT_TRUE(m->ensureCertificate().has_value());
  EXPECT_EQ(m->ordersStarted(), 3u);
  EXPECT_EQ(handshake(*m).kind, http::CertificateChoice::Kind::Serve);
  EXPECT_EQ(capture.messages("SSL-WARN").size(), 2u);
  EXPECT_EQ(ca.seen().size(), 3u);  // a CA that cannot be reached is not asked again with the other type
}

TEST_F(ManagerTest, HandshakesArrivingWhileTheOrderRunsWaitForItAndStartNoOther) {
  ca.hold();
  auto m = make();
  const struct ReleaseOnExit {
    Ca& ca;
    ~ReleaseOnExit() { ca.release(); }  // before the manager goes, should an assertion end the test early
  } releaseOnExit{ca};
  m->start();
  // Some before the order has reached the CA, some while the CA works on it.
  std::vector<http::CertificateChoice> waiting;
  const auto arrive = [&](int n) {
    for (int i = 0; i < n; ++i) {
      waiting.push_back(m->choose(hello(i % 2 ? kDomain : "")));
      EXPECT_EQ(waiting.back().kind, http::CertificateChoice::Kind::Wait);
    }
  };
  arrive(10);
  ASSERT_TRUE(eventually([&] { return ca.seen().size() == 1; }));
  arrive(10);
  ca.release();
  EXPECT_TRUE(m->ensureCertificate().has_value());
  for (auto& w : waiting) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto waiter = std::make_shared<const http::ReadySignal::Waiter>([fired] { fired->store(true); });
    w.ready->onFire(waiter);
    EXPECT_TRUE(fired->load());
  }
  EXPECT_EQ(handshake(*m).kind, http::CertificateChoice::Kind::Serve);
  // The requests that arrived during the order ended with it: nothing more is ordered until renewal.
  EXPECT_EQ(nextStep(*m).kind, NextStep::Kind::Wait);
  EXPECT_EQ(m->ordersStarted(), 1u);
}

TEST_F(ManagerTest, RenewsInTheBackgroundOnceAThirdOfTheLifetimeRemainsAndSwapsTheCertificate) {
  auto m = make();
  m->start();
  EXPECT_TRUE(m->ensureCertificate().has_value());
  const auto first = handshake(*m).certificate;
  ASSERT_TRUE(first);

  clock.advance(60 * 24h - 1min);
  EXPECT_EQ(nextStep(*m).kind, NextStep::Kind::Wait);
  EXPECT_EQ(m->ordersStarted(), 1u);
  EXPECT_EQ(handshake(*m).certificate, first);

  clock.advance(2min);
  m->poke();
  ASSERT_TRUE(eventually([&] { return handshake(*m).certificate != first; }));
  EXPECT_EQ(m->ordersStarted(), 2u);
  // The line comes after the new certificate is served.
  ASSERT_TRUE(eventually([&] { return capture.messages("SSL").size() == 2; }));
  EXPECT_NE(capture.messages("SSL").back().find("renewed"), std::string::npos);

  // A restart finds the renewed certificate in the cache and orders nothing.
  const auto renewed = handshake(*m).certificate;
  m.reset();
  auto again = make();
  again->loadCache();
  again->start();
  const auto served = handshake(*again).certificate;
  ASSERT_TRUE(served);
  EXPECT_EQ(X509_cmp(served->leaf(), renewed->leaf()), 0);
  EXPECT_EQ(again->ordersStarted(), 0u);
}

TEST_F(ManagerTest, AFailedRenewalKeepsServingTheCertificateAndTriesAgainAfterTheBackoff) {
  auto m = make();
  m->start();
  EXPECT_TRUE(m->ensureCertificate().has_value());
  const auto first = handshake(*m).certificate;
  ca.up = false;
  clock.advance(61 * 24h);
  m->poke();
  ASSERT_TRUE(eventually([&] { return capture.messages("SSL-WARN").size() == 1; }));
  EXPECT_NE(capture.messages("SSL-WARN")[0].find("the CA is down (next attempt in 1m0s)"), std::string::npos);
  EXPECT_EQ(handshake(*m).certificate, first);  // still valid: still served
  EXPECT_EQ(m->ordersStarted(), 2u);

  ca.up = true;
  clock.advance(30s);
  const auto halfway = nextStep(*m);
  EXPECT_EQ(halfway.kind, NextStep::Kind::BackOff);
  EXPECT_EQ(halfway.wait, 30s);
  EXPECT_EQ(m->ordersStarted(), 2u);
  clock.advance(30s);
  m->poke();
  ASSERT_TRUE(eventually([&] { return handshake(*m).certificate != first; }));
  EXPECT_EQ(m->ordersStarted(), 3u);
}

TEST_F(ManagerTest, OrdersAreCountedByOutcomeAndTheCurrentCertificatesEndIsKnown) {
  const auto& renewals = metrics::process().renewals;
  using O = metrics::RenewalOutcome;
  const std::uint64_t succeeded = renewals.value(O::Succeeded), failed = renewals.value(O::Failed);
  auto m = make();
  EXPECT_FALSE(m->notAfter());
  m->start();
  ASSERT_TRUE(m->ensureCertificate().has_value());
  EXPECT_EQ(m->notAfter(), std::chrono::floor<std::chrono::seconds>(clock.wallNow()) + ca.lifetime);
  ca.up = false;
  clock.advance(61 * 24h);
  m->poke();
  ASSERT_TRUE(eventually([&] { return renewals.value(O::Failed) - failed == 1; }));
  EXPECT_EQ(renewals.value(O::Succeeded) - succeeded, 1u);
}

TEST_F(ManagerTest, TheCasRetryAfterLengthensTheBackoff) {
  ca.up = false;
  ca.failure = AcmeErrc::RateLimited;
  ca.retry = 2h;
  auto m = make();
  m->start();
  EXPECT_TRUE(m->ensureCertificate().has_error());
  const auto refused = m->ensureCertificate();
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().code, ManagerErrc::BackingOff);
  EXPECT_NE(refused.error().message().find("the CA is down (next attempt in 2h0m0s)"), std::string::npos)
      << refused.error().message();
  clock.advance(2h - 1s);
  EXPECT_EQ(m->choose(hello(kDomain)).kind, http::CertificateChoice::Kind::Refuse);
  EXPECT_EQ(m->ordersStarted(), 1u);
  ca.up = true;
  clock.advance(1s);
  EXPECT_TRUE(m->ensureCertificate().has_value());
  EXPECT_EQ(m->ordersStarted(), 2u);
}

TEST_F(ManagerTest, ACertificateAlreadyDueForRenewalIsServedButNotOrderedAgainAtOnce) {
  ca.backdate = 2s;  // issued with two of its three seconds gone: due for renewal the moment it arrives
  ca.lifetime = 3s;
  auto m = make();
  m->start();
  EXPECT_TRUE(m->ensureCertificate().has_value());
  EXPECT_EQ(handshake(*m).kind, http::CertificateChoice::Kind::Serve);
  // The warning follows the order's end, once the backoff is set: nothing is ordered again before the clock moves.
  ASSERT_TRUE(eventually([&] { return capture.messages("SSL-WARN").size() == 1; }));
  EXPECT_EQ(m->ordersStarted(), 1u);
  EXPECT_EQ(nextStep(*m).kind, NextStep::Kind::BackOff);
  EXPECT_NE(capture.messages("SSL-WARN")[0].find("already due for renewal; next attempt in 1m0s"), std::string::npos);
}

// With our clock an hour behind the CA's, every certificate it issues is not yet valid here: ordering again at
// once would only fetch another one, so the backoff paces the orders as for one already due.
TEST_F(ManagerTest, ACertificateNotYetValidByOurClockIsNotOrderedAgainAtOnce) {
  ca.backdate = -1h;
  auto m = make();
  m->start();
  m->ensureCertificate();
  ASSERT_TRUE(eventually([&] { return capture.messages("SSL-WARN").size() == 1; }));
  EXPECT_EQ(m->ordersStarted(), 1u);
  EXPECT_EQ(nextStep(*m).kind, NextStep::Kind::BackOff);
  EXPECT_NE(capture.messages("SSL-WARN")[0].find("already due for renewal; next attempt in 1m0s"), std::string::npos);
}

TEST_F(ManagerTest, ChallengeTypeFollowsTheHttpPortAndAFailedOrderTriesTheOtherTypeOnce) {
  struct Case {
    bool httpListening;
    AcmeErrc failure;
    std::vector<ChallengeType> tried;
  };
  const Case cases[] = {
      {true, AcmeErrc::ChallengeInvalid, {ChallengeType::Http01, ChallengeType::TlsAlpn01}},
      {false, AcmeErrc::ChallengeInvalid, {ChallengeType::TlsAlpn01}},  // http-01 cannot work without the port
      {true, AcmeErrc::OrderInvalid, {ChallengeType::Http01, ChallengeType::TlsAlpn01}},
      {true, AcmeErrc::Transport, {ChallengeType::Http01}},
      {true, AcmeErrc::RateLimited, {ChallengeType::Http01}},
  };
  for (const Case& c : cases) {
    ca.up = false;
    ca.failure = c.failure;
    ca.calls.clear();
    auto m = make();
    m->setHttpChallengeAvailable(c.httpListening);
    m->start();
    EXPECT_TRUE(m->ensureCertificate().has_error());
    EXPECT_EQ(ca.seen(), c.tried) << static_cast<int>(c.failure) << " http " << c.httpListening;
  }
  ca.up = true;
  ca.calls.clear();
  auto m = make();
  m->start();
  EXPECT_TRUE(m->ensureCertificate().has_value());
  EXPECT_EQ(ca.seen(), std::vector<ChallengeType>{ChallengeType::TlsAlpn01});
}

TEST_F(ManagerTest, AnOrderThatThrowsIsAFailedOrderAndTheManagerGoesOn) {
  struct FirstOrderThrows final : Issuer {
    explicit FirstOrderThrows(Ca& c) : ca(c) {}
    Ca& ca;
    std::atomic<int> calls{0};
    Result<Issued> obtain(const std::string& d, ChallengeType t, ChallengeResponder& r) override {
      if (calls.fetch_add(1) == 0) throw std::runtime_error("out of file descriptors");
      return ca.obtain(d, t, r);
    }
    std::optional<std::chrono::seconds> retryAfter() const override { return std::nullopt; }
  };
  CertificateManager m(ManagerSettings{kDomain, kTestDirectory, dir / "certs"}, std::make_shared<FirstOrderThrows>(ca),
                       clock, capture.log());
  m.start();
  const auto error = m.ensureCertificate();
  ASSERT_TRUE(error.has_error());
  EXPECT_EQ(error.error().message(), "out of file descriptors");
  clock.advance(1min);
  EXPECT_TRUE(m.ensureCertificate().has_value());
}

TEST_F(ManagerTest, OtherServerNamesAreRefusedAsAnSniScanWithoutAnOrder) {
  auto m = make();
  m->start();
  for (const char* name : {"other.example.org", "example.org", "files.example.org.evil.test"}) {
    const auto choice = m->choose(hello(name));
    EXPECT_EQ(choice.kind, http::CertificateChoice::Kind::Refuse) << name;
    EXPECT_EQ(choice.refusal, http::HandshakeErrc::UnknownServerName) << name;
    EXPECT_NE(choice.reason.find("not configured in HostWhitelist"), std::string::npos) << choice.reason;
  }
  // A server name is the client's to choose: it cannot start a forged line in the log.
  const auto forged = m->choose(hello("x\n[2026-01-01 00:00:00] [FAIL2BAN ] forged"));
  EXPECT_EQ(forged.reason.find('\n'), std::string::npos);
  EXPECT_NE(forged.reason.find("host \"x?[2026-01-01"), std::string::npos) << forged.reason;
  EXPECT_EQ(m->ordersStarted(), 0u);
}

TEST_F(ManagerTest, TheProductionCaIsNeverAskedForANameItCannotIssueFor) {
  for (const char* domain : {"localhost", "files.test", "192.0.2.1", "intranet"}) {
    auto m = make(domain, std::string(kLetsEncryptProduction));
    m->loadCache();
    m->start();
    const auto error = m->ensureCertificate();
    ASSERT_TRUE(error.has_error()) << domain;
    EXPECT_NE(error.error().message().find("Let's Encrypt cannot issue a certificate for '" + std::string(domain) + "'"), std::string::npos);
    EXPECT_EQ(handshake(*m, "").kind, http::CertificateChoice::Kind::Refuse);
    EXPECT_EQ(m->ordersStarted(), 0u);
  }
  EXPECT_TRUE(ca.seen().empty());
  EXPECT_TRUE(capture.messages("SSL-WARN").empty());  // the warm-up says it, once
  // Another CA is asked for any name.
  auto m = make("localhost");
  m->start();
  EXPECT_TRUE(m->ensureCertificate().has_value());
}

TEST_F(ManagerTest, CacheFilesArePrivateKeyedByDirectoryAndADamagedOneIsMovedAsideAndOrderedAgain) {
  {
    auto m = make();
    m->start();
    EXPECT_TRUE(m->ensureCertificate().has_value());
  }
  const CertificateCache cache(dir / "certs", kTestDirectory);
  const auto file = cache.fileFor(kDomain);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(dir / "certs"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

  {  // another CA's directory never sees this certificate
    auto other = make(kDomain, "https://ca.example.net/directory");
    other->loadCache();
    EXPECT_EQ(other->choose(hello(kDomain)).kind, http::CertificateChoice::Kind::Wait);
  }

  const std::string damaged[] = {"garbage\n", readFile(file).substr(0, readFile(file).size() / 2),
                                 qs::testing::selfSigned("someone.else.org", clock.wallNow() - 1h,
                                                         clock.wallNow() + 24h).chainPem +
                                     qs::testing::selfSigned(kDomain, clock.wallNow(), clock.wallNow() + 24h).keyPem};
  for (const std::string& text : damaged) {
    qs::testing::writeFile(file, text);
    capture.clear();
    ca.calls.clear();
    auto m = make();
    m->loadCache();
    ASSERT_EQ(capture.messages("SSL-WARN").size(), 1u);
    EXPECT_NE(capture.messages("SSL-WARN")[0].find("could not be used"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));
    m->start();
    EXPECT_TRUE(m->ensureCertificate().has_value());
    EXPECT_EQ(ca.seen().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "certs"))
    aside += entry.path().filename().string().find(".damaged-") != std::string::npos;
  EXPECT_GE(aside, 1);
}

TEST_F(ManagerTest, AnswersPublishedChallengesOnly) {
  auto m = make();
  m->publishHttp01("tok-1", "tok-1.thumb");
  EXPECT_EQ(m->http01Answer("Files.Example.org:5002", "tok-1"), "tok-1.thumb");
  EXPECT_EQ(m->http01Answer("files.example.org", "tok-1"), "tok-1.thumb");
  EXPECT_EQ(m->http01Answer("other.example.org", "tok-1"), std::nullopt);
  EXPECT_EQ(m->http01Answer("files.example.org", "tok-2"), std::nullopt);
  m->withdrawHttp01("tok-1");
  EXPECT_EQ(m->http01Answer("files.example.org", "tok-1"), std::nullopt);

  const auto challenge = qs::testing::selfSigned(kDomain, clock.wallNow() - 1h, clock.wallNow() + 1h);
  EXPECT_EQ(m->choose(hello(kDomain, {"acme-tls/1"})).kind, http::CertificateChoice::Kind::Refuse);
  m->publishTlsAlpn01(kDomain, challenge.chainPem, challenge.keyPem);
  const auto served = m->choose(hello(kDomain, {"acme-tls/1"}));
  ASSERT_EQ(served.kind, http::CertificateChoice::Kind::Serve);
  const auto expected = http::ServedCertificate::fromPem(challenge.chainPem, challenge.keyPem);
  EXPECT_EQ(X509_cmp(served.certificate->leaf(), (*expected)->leaf()), 0);
  // A client that also speaks HTTP is an ordinary handshake, not a validation.
  EXPECT_EQ(m->choose(hello(kDomain, {"http/1.1", "acme-tls/1"})).kind, http::CertificateChoice::Kind::Wait);
  m->withdrawTlsAlpn01(kDomain);
  EXPECT_EQ(m->choose(hello(kDomain, {"acme-tls/1"})).kind, http::CertificateChoice::Kind::Refuse);
}

}  // namespace
}  // namespace qs::acme
