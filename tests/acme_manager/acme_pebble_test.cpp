// The automatic mode end to end: the real server binary obtains, serves, caches and renews its certificate from
// a real pebble.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme_server_fixture.h"
#include "support/key_exchange.h"
#include "support/pebble.h"
#include "support/tls_client.h"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kVersionDocument =
    "{\"name\":\"quillSparrow Server\",\"release_date\":\"2026-11-26\",\"version\":\"3.1.0\"}\n";
// The tag is padded to nine characters inside its brackets, as the server prints it, and the line
// break is part of the match.
const std::string kReady = std::string("[SSL      ] Let's Encrypt SSL certificate for '") + kAcmeDomain + "' is valid and ready!\n";

// The server needs both: where the directory is, and the CA that signed pebble's own API
// certificate, which no system trust store knows.
std::map<std::string, std::string> pebbleEnv(const Pebble& pebble) {
  return {{"QS_ACME_DIRECTORY", pebble.directoryUrl()}, {"QS_ACME_CA_BUNDLE", pebble.apiCaFile().string()}};
}

// curl over HTTPS to the domain on the server's port, trusting pebble's current root.
CommandResult curlDomain(const TempDir& dir, const Pebble& pebble, int httpsPort, const std::string& path) {
  // Written anew on each call, so the file matches the pebble instance passed in.
  writeFile(dir / "pebble-root.pem", pebble.rootPem());
  // The URL keeps the domain name, so curl sends it as the server name and checks the certificate
  // against it, while --resolve points that name at the loopback address without any DNS.
  const std::string hostPort = std::string(kAcmeDomain) + ":" + std::to_string(httpsPort);
  return runCommand({"curl", "-sS", "--max-time", "20", "--cacert", (dir / "pebble-root.pem").string(), "--resolve",
                     hostPort + ":127.0.0.1", "https://" + hostPort + path});
}

// Pebble's validator connects to these ports instead of 80 and 443, so they have to be the ones
// the server listens on. Without a validity the option stays empty.
PebbleOptions pebbleFor(const AcmePorts& ports, std::optional<int> validitySeconds = std::nullopt) {
  PebbleOptions o;
  o.httpPort = ports.http;
  o.tlsPort = ports.https;
  o.certificateValiditySeconds = validitySeconds;
  return o;
}

// Counts the new-order requests in pebble's log; the tests use it to tell a certificate from the
// cache from a newly ordered one.
std::size_t ordersAt(const Pebble& pebble) { return countOf(pebble.log(), "POST /order-plz"); }

#define REQUIRE_PEBBLE() \
  if (!Pebble::installed()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps.sh installs it)"

TEST(AcmePebble, FirstStartObtainsOverHttp01ServesItAndARestartReusesTheCache) {
  REQUIRE_PEBBLE();
  TempDir dir;
  const auto ports = AcmePorts::fresh();
  Pebble pebble(pebbleFor(ports));
  // A system configuration that puts P-384 first: the automatic mode's handshakes keep the server's own order.
  auto env = pebbleEnv(pebble);
  // Only this first start gets the configuration; the restart below runs with the plain pebble
  // environment.
  env["OPENSSL_CONF"] = writeP384FirstOpenSslConfig(dir.path()).string();
  auto server = startAcmeServer(dir.path(), ports, env);
  ASSERT_TRUE(server->waitForOutput(kReady, 60s)) << server->output() << pebble.log();
  const std::string out = server->output();
  EXPECT_THAT(out, HasSubstr(std::string("[START    ] Automatic Let's Encrypt SSL active for domain: ") + kAcmeDomain + "\n"));
  EXPECT_THAT(out, HasSubstr(std::string("[SSL      ] Checking / initializing Let's Encrypt certificate for '") +
                             kAcmeDomain + "'...\n"));
  EXPECT_THAT(pebble.log(), HasSubstr("Attempting to validate w/ HTTP"));

  const auto r = curlDomain(dir, pebble, ports.https, "/version");
  EXPECT_EQ(r.out, kVersionDocument) << r.err;
  const std::string serial = servedSerial(ports.https, kAcmeDomain);
  ASSERT_FALSE(serial.empty());
  EXPECT_EQ(servedSerial(ports.https, ""), serial);  // no server name: the domain's certificate
  // The certificate's key is on P-256, which a TLS 1.2 client must then accept.
  using ::testing::StartsWith;
  // The client lists P-384 first and so does the system configuration, so X25519 can come only
  // from an order of the server's own.
  EXPECT_THAT(serverTempKey(ports.https, "-tls1_2", "P-384:X25519:P-256", kAcmeDomain), StartsWith("X25519,"));
  EXPECT_THAT(serverTempKey(ports.https, "-tls1_3", "X25519:P-384", kAcmeDomain), StartsWith("X25519,"));
  const std::size_t orders = ordersAt(pebble);
  EXPECT_EQ(orders, 1u) << pebble.log();

  // The first server has to be gone before the second start, which uses the same ports and the
  // same directory.
  server->signal(SIGTERM);
  ASSERT_EQ(server->waitExit(), 0);
  auto again = startAcmeServer(dir.path(), ports, pebbleEnv(pebble));
  ASSERT_TRUE(again->waitForOutput(kReady, 30s)) << again->output();
  // The same serial together with an unchanged order count shows that the certificate came from
  // the cache: a new order would change both.
  EXPECT_EQ(servedSerial(ports.https, kAcmeDomain), serial);
  EXPECT_EQ(ordersAt(pebble), orders);
}

TEST(AcmePebble, WithTheHttpPortTakenTheCertificateComesOverTlsAlpn01) {
  REQUIRE_PEBBLE();
  TempDir dir;
  const auto ports = AcmePorts::fresh();
  // Has to be bound before the server starts, and stays bound to the end of the test, so the
  // http-01 listener cannot come up at all.
  PortHolder held(ports.http);
  Pebble pebble(pebbleFor(ports));
  auto server = startAcmeServer(dir.path(), ports, pebbleEnv(pebble));
  // Waits for the prompt and not for the ready line, so that the request below can arrive while
  // there is no certificate yet.
  ASSERT_TRUE(server->waitForOutput("Type 'help' or 'commands'")) << server->output();
  // Before the warm-up: this client's handshake starts the order and waits for it, while pebble's validation
  // connections come to the same port for the challenge certificate.
  const auto r = curlDomain(dir, pebble, ports.https, "/version");
  EXPECT_EQ(r.out, kVersionDocument) << r.err << server->output();
  ASSERT_TRUE(server->waitForOutput(kReady, 60s)) << server->output() << pebble.log();
  EXPECT_THAT(server->output(), HasSubstr("[WARN     ] Could not bind HTTP port " + std::to_string(ports.http) + ": "));
  EXPECT_THAT(pebble.log(), ::testing::Not(HasSubstr("Attempting to validate w/ HTTP")));  // so over tls-alpn-01
  // The waiting client and the server's own warm-up have to share a single order.
  EXPECT_EQ(ordersAt(pebble), 1u);
}

TEST(AcmePebble, RenewalSwapsTheServedCertificateWhileAnOpenConnectionKeepsWorking) {
  REQUIRE_PEBBLE();
  TempDir dir;
  const auto ports = AcmePorts::fresh();
  // Certificates valid for only 20 seconds bring the renewal within the test's reach; the 45
  // seconds allowed below span more than two lifetimes.
  Pebble pebble(pebbleFor(ports, 20));
  auto server = startAcmeServer(dir.path(), ports, pebbleEnv(pebble));
  ASSERT_TRUE(server->waitForOutput(kReady, 60s)) << server->output() << pebble.log();
  const std::string first = servedSerial(ports.https, kAcmeDomain);
  ASSERT_FALSE(first.empty());

  TlsClient open(ports.https, {.serverName = kAcmeDomain, .protocols = {"http/1.1"}});
  // handshake() gives a true value when it fails, so ASSERT_FALSE here means that the connection
  // is up.
  ASSERT_FALSE(open.handshake());
  const std::string request = "GET /version HTTP/1.1\r\nHost: " + std::string(kAcmeDomain) + "\r\n\r\n";
  ASSERT_TRUE(open.send(request));
  EXPECT_THAT(open.readAnswer(), HasSubstr(kVersionDocument));

  std::string renewed;
  // Each poll makes a new handshake, because the open connection would go on showing nothing but
  // its first certificate. An empty serial means a failed handshake and must not pass for a
  // renewal.
  ASSERT_TRUE(eventually(
      [&] {
        renewed = servedSerial(ports.https, kAcmeDomain);
        return !renewed.empty() && renewed != first;
      },
      45s, 500ms))
      << server->output();
  EXPECT_THAT(server->output(), HasSubstr(std::string("[SSL      ] Certificate for '") + kAcmeDomain + "' renewed"));
  // The connection from before the swap still carries requests.
  ASSERT_TRUE(open.send(request));
  EXPECT_THAT(open.readAnswer(), HasSubstr(kVersionDocument));
  // And new clients verify the new certificate.
  EXPECT_EQ(curlDomain(dir, pebble, ports.https, "/version").out, kVersionDocument);
}

TEST(AcmePebble, AStoppedCaGivesTheNoticeAndTheServerKeepsRunning) {
  REQUIRE_PEBBLE();
  TempDir dir;
  const auto ports = AcmePorts::fresh();
  Pebble pebble(pebbleFor(ports));
  // Pebble is started and then stopped, so the server gets a well-formed directory URL and an
  // existing CA file, and only the connection fails.
  pebble.stop();
  auto server = startAcmeServer(dir.path(), ports, pebbleEnv(pebble));
  // Matches up to the colon only; the reason that follows depends on how the connection failed.
  ASSERT_TRUE(server->waitForOutput(
      std::string("[SSL-WARN ] Notice regarding certificate retrieval for ") + kAcmeDomain + ": ", 60s))
      << server->output();
  EXPECT_THAT(server->output(), ::testing::Not(HasSubstr("valid and ready")));
  // An empty result means that the process had not exited within the 200 ms.
  EXPECT_FALSE(server->waitExit(200ms).has_value());
  EXPECT_EQ(runCommand({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(ports.http) + "/version"}).out,
            kVersionDocument);
}

}  // namespace
}  // namespace qs::testing
