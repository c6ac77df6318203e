// The automatic mode of the real server binary where no CA has to answer: the plain HTTP port, the START lines,
// names the CA cannot issue for, refused server names, a CA that cannot be reached, and the bind failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme_server_fixture.h"
#include "support/http_date.h"
#include "support/tls_client.h"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared as a whole body in places, so the final line break counts.
const std::string kVersionDocument =
    "{\"name\":\"quillSparrow Server\",\"release_date\":\"2026-11-26\",\"version\":\"3.1.0\"}\n";

// Window and ban time are fixed at 60 seconds and 30 minutes; the ban message expected further
// down repeats both numbers.
std::string configWithFail2Ban(bool enabled, int threshold) {
  return "{\"fail2ban\": {\"enabled\": " + std::string(enabled ? "true" : "false") +
         ", \"threshold\": " + std::to_string(threshold) + ", \"window_seconds\": 60, \"ban_duration_minutes\": 30}}\n";
}

// A directory URL where nothing answers: a CA that is down.
std::string deadDirectory() { return "https://127.0.0.1:" + std::to_string(freePort()) + "/dir"; }

// Without -f, curl still prints the body of a 404, which the route cases below look at. The time
// limit keeps a server that hangs from blocking the test.
CommandResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

// The DOMAIN given here replaces the fixture's default, because startAcmeServer lets the caller's
// entries overwrite its own.
TEST(AcmeMode, DefaultCaAndALocalNameGiveOneNoticeTheHttpPortRedirectsAndServesTheRoutes) {
  TempDir dir;
  const auto ports = AcmePorts::fresh();
  // No directory given: Let's Encrypt's production CA, which must never be asked for "localhost".
  auto server = startAcmeServer(dir.path(), ports, {{"DOMAIN", "localhost"}});
  ASSERT_TRUE(server->waitForOutput("Type 'help' or 'commands'"));
  // The prompt is only a line of output; this makes sure that the port takes connections before
  // curl is run.
  ASSERT_TRUE(server->waitForPort(ports.http));
  const std::string http = "http://127.0.0.1:" + std::to_string(ports.http);

  struct Case {
    std::vector<std::string> args;
    std::string statusLine;
    std::string contains;
  };
  // The redirect changes the scheme and keeps the Host header as it was sent, letter case and port
  // included, along with path and query. That is why the first case expects the plain HTTP port
  // behind https, and the second expects 8443. Only the bare address redirects here; the other
  // paths are answered over HTTP.
  const Case cases[] = {
      {{"-i", http + "/?lang=de&x=1"}, "HTTP/1.1 301", "Location: https://127.0.0.1:" + std::to_string(ports.http) + "/?lang=de&x=1\r\n"},
      {{"-i", "-H", "Host: Files.Example.org:8443", http + "/"}, "HTTP/1.1 301", "Location: https://Files.Example.org:8443/\r\n"},
      {{"-i", http + "/version"}, "HTTP/1.1 200", kVersionDocument},
      {{"-i", http + "/download?token=unknown-token"}, "HTTP/1.1 404", "Invalid or expired download token."},
      {{"-i", http + "/nothing/here"}, "HTTP/1.1 404", "404 page not found"},
      {{"-i", http + "/.well-known/acme-challenge/not-published"}, "HTTP/1.1 404", "404 page not found"},
  };
  for (const Case& c : cases) {
    const auto r = curl(c.args);
    // rfind with position 0 can match only at the very start, so this is a prefix test on the
    // status line.
    EXPECT_EQ(r.out.rfind(c.statusLine, 0), 0u) << c.args.back() << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.contains)) << c.args.back();
    // Passes on the header block alone. The added 2 keeps the line break of the last header: in
    // "A: b\r\n\r\nbody" the blank line is found at 4, and the first 6 characters remain.
    EXPECT_TRUE(datedNow(r.out.substr(0, r.out.find("\r\n\r\n") + 2))) << c.args.back() << "\n" << r.out;
  }

  const std::string domainLine = "[SSL-WARN ] Notice regarding certificate retrieval for localhost: Let's Encrypt cannot "
                                 "issue a certificate for 'localhost'";
  ASSERT_TRUE(server->waitForOutput(domainLine)) << server->output();
  // Handshakes ask again and are refused, but the CA is never contacted and the notice is not repeated.
  TlsClient noName(ports.https, {});
  // A true value is the handshake's failure, which is what this test wants: there is no
  // certificate to present.
  EXPECT_TRUE(noName.handshake());
  // The client can see the refusal before the server has written its log line, so the output is
  // polled.
  ASSERT_TRUE(eventually([&] { return server->output().find("[TLS-WARN ]") != std::string::npos; }, 10s));
  const std::string out = server->output();
  const auto start = taggedLines(out, "START");
  // Guards the iterator arithmetic below, which takes the last four START lines and ignores those
  // printed earlier.
  ASSERT_GE(start.size(), 4u);
  const std::vector<std::string> modeLines(start.end() - 4, start.end());
  EXPECT_THAT(modeLines, ::testing::ElementsAre("Automatic Let's Encrypt SSL active for domain: localhost",
                                                "Certificate cache: ./certs (automatic renewal)",
                                                "HTTPS: Port " + std::to_string(ports.https) + " (secured) | HTTP: Port " +
                                                    std::to_string(ports.http) + " (ACME challenge & fallback)",
                                                "Security: Fail2Ban active | Max. Upload: 32 GB | Upload-Timeout: 4 hrs"));
  // taggedLines pads the tag to nine characters before searching, so "SSL" does not also pick up
  // the "SSL-WARN" lines.
  EXPECT_THAT(taggedLines(out, "SSL"), ::testing::ElementsAre("Checking / initializing Let's Encrypt certificate for 'localhost'..."));
  EXPECT_EQ(taggedLines(out, "SSL-WARN").size(), 1u) << out;
  EXPECT_THAT(out, HasSubstr("Invalid TLS handshake (Let's Encrypt cannot issue a certificate for 'localhost'"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "certs"));
  // Masked to the permission bits, the mode has to be exactly 0700: the directory is open to its
  // owner and to nobody else.
  EXPECT_EQ(std::filesystem::status(dir / "certs").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(AcmeMode, WithTheBrowserClientOnTheHttpPortStillRedirectsTheBareAddress) {
  TempDir dir;
  const auto ports = AcmePorts::fresh();
  // The same "localhost" setup as above, so no CA is asked; the web client is the only difference
  // that matters to the redirect.
  auto server = startAcmeServer(dir.path(), ports, {{"DOMAIN", "localhost"}, {"QS_WEB_CLIENT", "on"}});
  ASSERT_TRUE(server->waitForOutput("Type 'help' or 'commands'"));
  ASSERT_TRUE(server->waitForPort(ports.http));
  const auto r = curl({"-i", "http://127.0.0.1:" + std::to_string(ports.http) + "/"});
  EXPECT_EQ(r.out.rfind("HTTP/1.1 301", 0), 0u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Location: https://127.0.0.1:" + std::to_string(ports.http) + "/\r\n"));
}

TEST(AcmeMode, AnotherServerNameIsRefusedAsAnSniScanAndCountsAsAnInfraction) {
  TempDir dir;
  // A threshold of 2 lets the first refused name pass as a mere warning and makes the second one
  // trigger the ban.
  writeFile(dir / "config.json", configWithFail2Ban(true, 2));
  const auto ports = AcmePorts::fresh();
  auto server = startAcmeServer(dir.path(), ports, {{"QS_ACME_DIRECTORY", deadDirectory()}});
  ASSERT_TRUE(server->waitForOutput("Type 'help' or 'commands'"));
  ASSERT_TRUE(server->waitForPort(ports.http));
  {
    TlsClient scan(ports.https, {.serverName = "admin.example.org", .protocols = {"http/1.1"}});
    EXPECT_TRUE(scan.handshake());
  }
  // Waiting for the first warning makes sure that this infraction is logged before the second
  // handshake begins.
  ASSERT_TRUE(server->waitForOutput("[TLS-WARN ] Handshake error from 127.0.0.1: Invalid hostname / SNI scan (host "
                                    "\"admin.example.org\" not configured in HostWhitelist)\n"))
      << server->output();
  {
    // A name below the configured domain is refused as well, so a matching suffix is not enough.
    TlsClient scan(ports.https, {.serverName = "www.files.example.org", .protocols = {"http/1.1"}});
    EXPECT_TRUE(scan.handshake());
  }
  EXPECT_TRUE(server->waitForOutput("[FAIL2BAN ] PROTECTION TRIGGERED: IP 127.0.0.1 automatically blocked for 30 min! "
                                    "Reason: 2 handshake/connection error(s) in 60s (Invalid hostname / SNI scan)\n"))
      << server->output();
}

TEST(AcmeMode, ABurstOfHandshakesWhileTheCaIsDownStartsOneOrderAndTheServerKeepsServing) {
  TempDir dir;
  writeFile(dir / "config.json", configWithFail2Ban(false, 5));
  const auto ports = AcmePorts::fresh();
  // A regular file in the path makes creating the directory fail whatever rights the test runs
  // with, even as root.
  writeFile(dir / "occupied", "a file where the cache directory should go\n");
  auto server = startAcmeServer(dir.path(), ports,
                                {{"QS_ACME_DIRECTORY", deadDirectory()}, {"CERT_DIR", "occupied/certs"}});
  ASSERT_TRUE(server->waitForOutput("Type 'help' or 'commands'"));
  // A cache directory that cannot be made is a warning; the mode goes on.
  EXPECT_THAT(server->output(), HasSubstr("[WARN     ] Could not create certificate folder occupied/certs: "));
  // The notice shows that the first order has already failed, so the burst below meets a server
  // that is holding off its next attempt.
  ASSERT_TRUE(server->waitForOutput(std::string("[SSL-WARN ] Notice regarding certificate retrieval for ") + kAcmeDomain + ": ",
                                    30s))
      << server->output();
  for (int i = 0; i < 20; ++i) {
    // Odd rounds send the configured domain and even rounds no name, ten of each, so both ways of
    // asking for the certificate are covered.
    TlsClient client(ports.https, {.serverName = i % 2 ? kAcmeDomain : "", .protocols = {"http/1.1"}});
    EXPECT_TRUE(client.handshake(10s));
  }
  ASSERT_TRUE(eventually([&] { return countOf(server->output(), "[TLS-WARN ]") >= 20; }, 20s)) << server->output();
  const std::string out = server->output();
  // The 20 handshakes and the start-up attempt together leave a single failure line: while the
  // delay runs, handshakes are refused without a new order.
  EXPECT_EQ(countOf(out, "Certificate order for '" + std::string(kAcmeDomain) + "' failed"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("(next attempt in "));
  EXPECT_THAT(out, Not(HasSubstr("valid and ready")));
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(ports.http) + "/version"}).out, kVersionDocument);
}

TEST(AcmeMode, HttpBindFailureIsAWarningWhileHttpsBindFailureEndsTheServerWithStatusOne) {
  {
    TempDir dir;
    const auto ports = AcmePorts::fresh();
    PortHolder held(ports.http);
    auto server = startAcmeServer(dir.path(), ports, {{"QS_ACME_DIRECTORY", deadDirectory()}});
    ASSERT_TRUE(server->waitForOutput("[WARN     ] Could not bind HTTP port " + std::to_string(ports.http) + ": "))
        << server->output();
    // With the order already over, the handshake below is answered with a refusal and does not
    // wait for a pending order.
    ASSERT_TRUE(server->waitForOutput("Notice regarding certificate retrieval", 30s));
    EXPECT_FALSE(server->waitExit(500ms).has_value());  // still serving HTTPS
    TlsClient client(ports.https, {.serverName = kAcmeDomain, .protocols = {"http/1.1"}});
    EXPECT_TRUE(client.handshake());  // reached the server (and was refused: no certificate)
    EXPECT_TRUE(server->waitForOutput("[TLS-WARN ]"));
  }
  {
    TempDir dir;
    const auto ports = AcmePorts::fresh();
    // The block above has ended its own server and port holder, so this start fails for the HTTPS
    // port alone.
    PortHolder held(ports.https);
    auto server = startAcmeServer(dir.path(), ports, {{"QS_ACME_DIRECTORY", deadDirectory()}});
    // An exit that does not come in time gives an empty value, which also differs from 1 and fails
    // here.
    ASSERT_EQ(server->waitExit(), 1) << server->output();
    EXPECT_THAT(server->output(), HasSubstr("[ERROR    ] Could not bind HTTPS port " + std::to_string(ports.https) + ": "));
    // The closing line is printed on this path too, so the failed bind ends in the server's
    // regular stop message.
    EXPECT_THAT(server->output(), HasSubstr("[STOP     ] quillSparrow Server successfully stopped. Goodbye!"));
  }
}

}  // namespace
}  // namespace qs::testing
