// The connection guard in front of the real servers: the cap of open connections per address, the ban for
// repeated refusals, one count across the plain and the TLS listener, and trusted proxies exempt from both.
// Loopback peers are trusted proxies unless QS_TRUSTED_PROXIES says otherwise, so the tests of the cap trust none.
#include <signal.h>

#include <thread>

#include "tls_fixture.h"
#include "support/tcp_sockets.h"

namespace qs::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kNoProxies{{"QS_TRUSTED_PROXIES", "none"}};

std::vector<RawConnection> openIdle(int port, const std::string& from, int n) {
  std::vector<RawConnection> open;
  for (int i = 0; i < n; ++i) open.emplace_back(port, from);
  return open;
}

// Called once the server has closed the connection a client left, which lets the address's count go right
// after. Every refusal is an infraction, so the retries for that moment stay well below the ban threshold.
bool admittedWithinThreeTries(int port, const std::string& from, std::vector<RawConnection>& keep) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(300ms);
    RawConnection next(port, from);
    if (answersVersion(next)) {
      keep.push_back(std::move(next));
      return true;
    }
  }
  return false;
}

TEST(ConnectionGuard, FifteenConnectionsPerAddressAreAdmittedAndTheSixteenthIsClosedUnread) {
  PlainServer s(kNoProxies);
  ASSERT_TRUE(s.ready());
  const std::string from = "127.0.0.2";
  auto idle = openIdle(s.port, from, 15);
  RawConnection sixteenth(s.port, from);
  EXPECT_TRUE(closedUnanswered(sixteenth));

  // Idle until now, each of the fifteen was admitted and is served.
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(answersVersion(idle[i])) << "connection " << i + 1;
  RawConnection otherAddress(s.port, "127.0.0.3");
  EXPECT_TRUE(answersVersion(otherAddress));

  const int leaving = idle.front().localPort();
  idle.erase(idle.begin());
  ASSERT_TRUE(waitUntilServerClosed(s.port, leaving, from));
  EXPECT_TRUE(admittedWithinThreeTries(s.port, from, idle));
  EXPECT_THAT(s.process->output(), Not(HasSubstr("FAIL2BAN")));
}

TEST(ConnectionGuard, FiveRefusalsOverTheCapWithinAMinuteBanTheAddress) {
  PlainServer s(kNoProxies);
  ASSERT_TRUE(s.ready());
  const std::string from = "127.0.0.4";
  auto idle = openIdle(s.port, from, 15);
  for (int i = 0; i < 5; ++i) {
    RawConnection refused(s.port, from);
    EXPECT_TRUE(closedUnanswered(refused)) << "refusal " << i + 1;
  }
  ASSERT_TRUE(s.process->waitForOutput(
      "[FAIL2BAN ] PROTECTION TRIGGERED: IP 127.0.0.4 automatically blocked for 30 min! Reason: 5 "
      "handshake/connection error(s) in 60s (Connection limit exceeded (15 concurrent sockets))\n"))
      << s.process->output();

  // With all its connections gone the address is still closed at accept, without a trace in the log.
  idle.clear();
  ASSERT_TRUE(waitUntilServerClosedAll(s.port, from));
  const std::string before = s.process->output();
  for (int i = 0; i < 3; ++i) {
    RawConnection banned(s.port, from);
    EXPECT_TRUE(closedUnanswered(banned)) << "attempt " << i + 1;
  }
  RawConnection otherAddress(s.port, "127.0.0.5");
  EXPECT_TRUE(answersVersion(otherAddress));
  EXPECT_EQ(s.process->output(), before);
}

TEST(ConnectionGuard, PlainAndTlsConnectionsShareOneCap) {
  TlsServerOptions options;
  options.env = kNoProxies;
  TlsServer s(options);
  ASSERT_TRUE(s.ready());
  // One finished TLS session held open by openssl s_client, fourteen idle plain connections.
  ServerProcess tlsClient({s.dir.path(),
                           {},
                           {"s_client", "-connect", "127.0.0.1:" + std::to_string(s.httpsPort), "-CAfile",
                            TestCertificate::get().cert.string()},
                           true,
                           "/usr/bin/openssl"});
  ASSERT_TRUE(tlsClient.waitForOutput("Verify return code: 0 (ok)")) << tlsClient.output() << tlsClient.errors();
  auto idle = openIdle(s.httpPort, "127.0.0.1", 14);
  // Let the server count the last of them before probing the cap.
  EXPECT_TRUE(answersVersion(idle.back()));

  RawConnection plainOverCap(s.httpPort);
  EXPECT_TRUE(closedUnanswered(plainOverCap));
  RawConnection tlsOverCap(s.httpsPort);
  tlsOverCap.send("\x16\x03\x01");
  EXPECT_TRUE(tlsOverCap.read(10s).closed);

  tlsClient.signal(SIGKILL);
  ASSERT_TRUE(waitUntilServerClosedAll(s.httpsPort, "127.0.0.1"));
  EXPECT_TRUE(admittedWithinThreeTries(s.httpPort, "127.0.0.1", idle));
  // Refused connections never reach the TLS layer: no handshake failure is reported for them.
  EXPECT_THAT(s.process->output(), Not(HasSubstr("TLS-WARN")));
}

TEST(ConnectionGuard, ATrustedBalancerIsNeitherCappedNorBannedWhileItsClientsAre) {
  // The balancer is 127.0.0.9; 127.0.0.6 is an ordinary client beside it.
  PlainServer s(std::map<std::string, std::string>{{"QS_TRUSTED_PROXIES", "127.0.0.9, 192.0.2.0/24"}});
  ASSERT_TRUE(s.ready());
  const std::string balancer = "127.0.0.9";
  auto idle = openIdle(s.port, balancer, 20);
  for (std::size_t i = 15; i < idle.size(); ++i) EXPECT_TRUE(answersVersion(idle[i])) << "connection " << i + 1;
  auto client = openIdle(s.port, "127.0.0.6", 15);
  RawConnection sixteenth(s.port, "127.0.0.6");
  EXPECT_TRUE(closedUnanswered(sixteenth));

  // Ten unknown tokens from one client behind the balancer ban that client, not the balancer: the balancer's
  // next connection is admitted and its other clients are served.
  // Each request on a connection of its own: the balancer opens as many as it likes.
  const auto download = [&](const std::string& forwardedFor, const std::string& token) {
    RawConnection c(s.port, balancer);
    c.send("GET /download?token=" + token + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Forwarded-For: " +
           forwardedFor + "\r\n\r\n");
    const std::string answer = c.read(10s).data;
    return answer.substr(0, answer.find("\r\n"));
  };
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(download("198.51.100.7", "guess-" + std::to_string(i)), "HTTP/1.1 404 Not Found");
  ASSERT_TRUE(s.process->waitForOutput("IP 198.51.100.7 automatically blocked")) << s.process->output();
  EXPECT_EQ(download("198.51.100.7", "guess-x"), "HTTP/1.1 429 Too Many Requests");
  // A forged first element changes nothing; proxies of the trusted range are walked past; another client of
  // the balancer is served.
  EXPECT_EQ(download("203.0.113.1, 198.51.100.7", "guess-y"), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(download("198.51.100.7, 192.0.2.5", "guess-y"), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(download("198.51.100.7, 203.0.113.1", "guess-z"), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(answersVersion(idle[0]));
}

}  // namespace
}  // namespace qs::testing
