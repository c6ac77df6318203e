// HTTPS with certificate files: finding the pair, serving over TLS and the plain fallback, and turning
// failed handshakes into warnings, infractions and bans.
#include <signal.h>

#include <functional>
#include <sstream>
#include <thread>

#include "support/http_date.h"
#include "support/key_exchange.h"
#include "tls_fixture.h"
#include "support/tcp_sockets.h"

namespace qs::testing {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string serverLine(const std::string& tag, const std::string& message) {
  std::string padded = tag;
  if (padded.size() < 9) padded.resize(9, ' ');
  return "[" + padded + "] " + message + "\n";
}

TEST(Https, ServesTheRoutesOverTlsAndOverThePlainFallback) {
  TlsServer s;
  ASSERT_TRUE(s.ready()) << s.process->output() << s.process->errors();
  const std::string out = s.process->output();
  EXPECT_THAT(out, HasSubstr(serverLine("START", "quillSparrow Server running with manual certificates (cert.pem, key.pem)")));
  EXPECT_THAT(out, HasSubstr(serverLine("START", "HTTPS: Port " + std::to_string(s.httpsPort) +
                                                     " | HTTP Fallback: Port " + std::to_string(s.httpPort))));
  EXPECT_THAT(out, HasSubstr(serverLine("START", "Security: Fail2Ban active | Max. Upload: 32 GB | Upload-Timeout: 4 hrs")));

  EXPECT_EQ(s.curl({s.httpsUrl("/version")}).out, kVersionDocument);
  EXPECT_EQ(s.curl({s.httpUrl("/version.json")}).out, kVersionDocument);

  // Stored over one scheme, fetched over the other.
  writeFile(s.dir / "payload.bin", std::string(300000, 'x') + "end");
  EXPECT_EQ(s.curl({"-F", "token=over-tls", "-F", "myFile=@" + (s.dir / "payload.bin").string(), s.httpsUrl("/upload")}).out,
            "Upload successful!\n");
  EXPECT_EQ(s.curl({"-F", "token=over-http", "-F", "myFile=@" + (s.dir / "payload.bin").string(), s.httpUrl("/upload")}).out,
            "Upload successful!\n");
  EXPECT_EQ(s.curl({s.httpUrl("/download?token=over-tls")}).out, readFile(s.dir / "payload.bin"));
  EXPECT_EQ(s.curl({s.httpsUrl("/download?token=over-http")}).out, readFile(s.dir / "payload.bin"));
  EXPECT_EQ(s.curl({"-o", "/dev/null", "-w", "%{http_code}", s.httpsUrl("/nowhere")}).out, "404");
  EXPECT_THAT(s.process->output(), Not(HasSubstr("TLS-WARN")));
}

TEST(Https, SpeaksHttp2AndHttp11OverTls12AndNewer) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  const auto offered = s.curl({"-v", "--http2", "-o", "/dev/null", s.httpsUrl("/version")});
  EXPECT_THAT(offered.err, HasSubstr("ALPN: server accepted h2"));
  EXPECT_THAT(offered.err, HasSubstr("< HTTP/2 200"));
  const auto http11 = s.curl({"-v", "--http1.1", "-o", "/dev/null", s.httpsUrl("/version")});
  EXPECT_THAT(http11.err, HasSubstr("ALPN: server accepted http/1.1"));
  EXPECT_THAT(http11.err, HasSubstr("< HTTP/1.1 200 OK"));
  EXPECT_EQ(s.curl({"--http2", "--tls-max", "1.2", s.httpsUrl("/version")}).out, kVersionDocument);
  EXPECT_EQ(s.curl({"--tls-max", "1.2", s.httpsUrl("/version")}).out, kVersionDocument);
  EXPECT_EQ(s.curl({"--tlsv1.3", s.httpsUrl("/version")}).out, kVersionDocument);
}

// The key exchange follows the server's own order, X25519 first, whatever the system's OpenSSL configuration puts
// first: here one of the test's own with P-384 first, which a server that keeps OpenSSL's defaults follows.
TEST(Https, KeyExchangeIsX25519WhateverTheSystemConfigurationPrefers) {
  TempDir confDir;
  const std::string conf = writeP384FirstOpenSslConfig(confDir.path()).string();
  // TLS 1.2 clients offer P-256 too: the test certificate's key is on it, and a TLS 1.2 client must accept that.
  const struct {
    std::string version;
    std::string groups;
  } clients[] = {{"-tls1_2", "P-384:X25519:P-256"}, {"-tls1_2", "X25519:P-384:P-256"}, {"-tls1_3", "X25519:P-384"}};
  {
    SCOPED_TRACE("OpenSSL's defaults under this configuration, with the server's order first");
    const int port = freePort();
    ServerProcess defaults({confDir.path(),
                            {{"OPENSSL_CONF", conf}},
                            {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                             TestCertificate::get().cert.string(), "-key", TestCertificate::get().key.string(),
                             "-serverpref", "-www"},
                            true,
                            "/usr/bin/openssl"});
    ASSERT_TRUE(defaults.waitForOutput("ACCEPT")) << defaults.errors();
    for (const auto& c : clients) {
      if (c.version != "-tls1_2") continue;  // TLS 1.3 takes the client's key share where the server accepts it
      EXPECT_THAT(serverTempKey(port, c.version, c.groups), StartsWith("ECDH, secp384r1")) << c.groups;
    }
  }
  TlsServerOptions options;
  options.env = {{"OPENSSL_CONF", conf}};
  TlsServer s(options);
  ASSERT_TRUE(s.ready()) << s.process->output() << s.process->errors();
  for (const auto& c : clients)
    EXPECT_THAT(serverTempKey(s.httpsPort, c.version, c.groups), StartsWith("X25519,")) << c.version << " " << c.groups;
  EXPECT_EQ(s.curl({s.httpsUrl("/version")}).out, kVersionDocument);
}

// Where each case puts which files, and the pair the start-up line must then name.
TEST(Https, CertificatePairIsFoundByEnvironmentFirstThenByTheThreeNamePairs) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // copies of the test certificate (".crt"/"cert" names) or key
    std::function<std::map<std::string, std::string>(const fs::path& dir)> env;
    std::string expectedLine;  // with {dir} for the working directory
  };
  auto none = [](const fs::path&) { return std::map<std::string, std::string>{}; };
  const std::vector<Case> cases{
      {"all name pairs present", {"cert.pem", "key.pem", "fullchain.pem", "privkey.pem", "server.crt", "server.key"}, none,
       "running with manual certificates (cert.pem, key.pem)"},
      {"cert.pem without key.pem", {"cert.pem", "fullchain.pem", "privkey.pem"}, none,
       "running with manual certificates (fullchain.pem, privkey.pem)"},
      {"only the third pair", {"server.crt", "server.key"}, none, "running with manual certificates (server.crt, server.key)"},
      {"environment pair beats name pairs, SSL_ and TLS_ mixed",
       {"cert.pem", "key.pem", "env/site.crt", "env/site.key"},
       [](const fs::path& d) {
         return std::map<std::string, std::string>{{"SSL_CERT", (d / "env/site.crt").string()},
                                                   {"TLS_KEY", (d / "env/site.key").string()},
                                                   {"TLS_CERT", (d / "missing.crt").string()}};
       },
       "running with manual certificates ({dir}/env/site.crt, {dir}/env/site.key)"},
      {"certificate variable naming a directory", {"cert.pem", "key.pem", "env/site.key"},
       [](const fs::path& d) {
         return std::map<std::string, std::string>{{"SSL_CERT", (d / "env").string()},
                                                   {"SSL_KEY", (d / "env/site.key").string()}};
       },
       "running with manual certificates (cert.pem, key.pem)"},
      {"key variable naming a missing file", {"fullchain.pem", "privkey.pem", "env/site.crt"},
       [](const fs::path& d) {
         return std::map<std::string, std::string>{{"SSL_CERT", (d / "env/site.crt").string()},
                                                   {"SSL_KEY", (d / "env/gone.key").string()}};
       },
       "running with manual certificates (fullchain.pem, privkey.pem)"},
      {"environment pair dropped and no name pair: the domain decides", {"env/site.crt"},
       [](const fs::path& d) {
         return std::map<std::string, std::string>{{"SSL_CERT", (d / "env/site.crt").string()},
                                                   {"SSL_KEY", (d / "env/gone.key").string()},
                                                   {"DOMAIN", "off"}};
       },
       "running on HTTP port {httpPort} (TLS disabled)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "env");
    for (const std::string& f : c.files) {
      const bool isKey = f.ends_with(".key") || f.ends_with("key.pem");
      fs::copy_file(isKey ? TestCertificate::get().key : TestCertificate::get().cert, dir / f);
    }
    const int httpPort = freePort();
    auto env = c.env(dir.path());
    env["HTTP_PORT"] = std::to_string(httpPort);
    env["HTTPS_PORT"] = std::to_string(freePort());
    ServerProcess p({dir.path(), env, {}, true, {}});
    ASSERT_TRUE(p.waitForOutput("Type 'help'")) << p.output() << p.errors();
    std::string expected = c.expectedLine;
    for (const auto& [field, value] : {std::pair<std::string, std::string>{"{dir}", dir.path().string()},
                                       {"{httpPort}", std::to_string(httpPort)}}) {
      for (auto at = expected.find(field); at != std::string::npos; at = expected.find(field))
        expected.replace(at, field.size(), value);
    }
    EXPECT_THAT(p.output(), HasSubstr("[START    ] quillSparrow Server " + expected + "\n"));
    // A dropped pair leaves no message behind. The storage monitor's warning tells how full this machine's
    // drive is, which is not the certificates' business.
    std::string lines;
    std::istringstream output(p.output());
    for (std::string line; std::getline(output, line);)
      if (line.find("[STORAGE-WARN]") == std::string::npos) lines += line + "\n";
    EXPECT_THAT(lines, Not(HasSubstr("WARN")));
    EXPECT_THAT(lines, Not(HasSubstr("ERROR")));
    EXPECT_EQ(p.errors(), "");
  }
}

TEST(Https, PairThatCannotBeLoadedIsTheFatalServeError) {
  const TestCertificate& good = TestCertificate::get();
  TempDir keys;
  const fs::path encrypted = keys / "encrypted.pem";
  ASSERT_EQ(runCommand({"openssl", "pkey", "-in", good.key.string(), "-aes256", "-passout", "pass:secret", "-out",
                        encrypted.string()})
                .exitCode,
            0);
  const fs::path otherKey = keys / "other.pem";
  ASSERT_EQ(runCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                        otherKey.string()})
                .exitCode,
            0);
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* errorText;
  };
  const std::vector<Case> cases{
      {"certificate without PEM data", "not a certificate\n", readFile(good.key),
       "HTTPS Server error: tls: failed to load certificate cert.pem: no start line\n"},
      {"key protected by a pass phrase", readFile(good.cert), readFile(encrypted),
       "HTTPS Server error: tls: failed to load private key key.pem: interrupted or cancelled\n"},
      {"key of another certificate", readFile(good.cert), readFile(otherKey),
       "HTTPS Server error: tls: failed to load private key key.pem: key values mismatch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerOptions options;
    options.files = {{"cert.pem", c.cert}, {"key.pem", c.key}};
    options.installPair = false;
    TlsServer s(options);
    ASSERT_TRUE(s.process->waitExit().has_value()) << s.process->output();
    const std::string out = s.process->output();
    EXPECT_THAT(out, HasSubstr(serverLine("START", "quillSparrow Server running with manual certificates (cert.pem, key.pem)")));
    EXPECT_THAT(out, HasSubstr("[ERROR    ] " + std::string(c.errorText)));
    EXPECT_THAT(out, HasSubstr(serverLine("STOP", "quillSparrow Server successfully stopped. Goodbye!")));
  }
}

// One way for a client to fail its handshake, and what the server makes of it.
struct FailureCase {
  const char* name;
  std::function<void(TlsServer&)> act;
  std::string reason;
  std::string errorText;  // the whole text, or its beginning for texts of OpenSSL
};

const std::string kSSLv2Hello =
    "\x80\x2e\x01\x00\x02\x00\x15\x00\x00\x00\x10\x07\x00\xc0\x05\x00\x80\x03\x00\x80\x01\x00\x80\x06\x00\x40\x04\x00"
    "\x80\x02\x00\x80\x11\x22\x33\x44\x55\x66\x77\x88\x99\x00\x11\x22\x33\x44\x55\x66";

// The start of a ClientHello that passes for TLS but never completes.
const std::string kHalfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

std::vector<FailureCase> failureCases() {
  return {
      {"plain HTTP request, answered in plain text",
       [](TlsServer& s) {
         const auto r = runCommand({"curl", "-sS", "-i", "--max-time", "10",
                                    "http://127.0.0.1:" + std::to_string(s.httpsPort) + "/version"});
         EXPECT_THAT(r.out, StartsWith("HTTP/1.0 400 Bad Request\r\n"));
         EXPECT_TRUE(datedNow(r.out.substr(0, r.out.find("\r\n\r\n") + 2))) << r.out;
         EXPECT_THAT(r.out, HasSubstr("\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"));
       },
       "HTTP request sent to HTTPS port", "tls: first record does not look like a TLS handshake"},
      {"bytes that are neither TLS nor HTTP, closed without an answer",
       [](TlsServer& s) {
         RawConnection c(s.httpsPort);
         c.send(std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8));
         const auto r = c.read(10s);
         EXPECT_TRUE(r.closed);
         EXPECT_EQ(r.data, "");
       },
       "HTTP request sent to HTTPS port", "tls: first record does not look like a TLS handshake"},
      {"SSLv2-format hello",
       [](TlsServer& s) {
         RawConnection c(s.httpsPort);
         c.send(kSSLv2Hello);
         EXPECT_TRUE(c.read(10s).closed);
       },
       "Outdated SSLv2 / exploit probe", "tls: unsupported SSLv2 handshake received"},
      {"hang-up before the first byte", [](TlsServer& s) { RawConnection c(s.httpsPort); },
       "Abrupt handshake termination (EOF)", "EOF"},
      {"reset in the middle of the hello",
       [](TlsServer& s) {
         RawConnection c(s.httpsPort);
         c.send(kHalfHello);
         EXPECT_TRUE(waitUntilServerHasRead(s.httpsPort, c));  // the server has taken it before it is reset
         c.reset();
       },
       "Abrupt handshake termination (EOF)", "EOF"},
      {"client offering only TLS 1.1",
       [](TlsServer& s) {
         const auto r = runCommand({"openssl", "s_client", "-tls1_1", "-connect", "127.0.0.1:" + std::to_string(s.httpsPort)});
         EXPECT_NE(r.exitCode, 0);
       },
       "Invalid TLS handshake", "unsupported protocol"},
      {"client that does not trust the certificate",
       [](TlsServer& s) {
         const auto r = runCommand({"curl", "-sS", "--max-time", "10", s.httpsUrl("/version")});
         EXPECT_NE(r.exitCode, 0);
       },
       "Invalid TLS handshake", "tlsv1 alert unknown ca"},
  };
}

std::string warningPrefix(const FailureCase& c) {
  return "[TLS-WARN ] Handshake error from 127.0.0.1: " + c.reason + " (" + c.errorText;
}

TEST(HandshakeFailures, EachKindGivesItsReasonAWarningAndAnInfraction) {
  const auto cases = failureCases();
  // The threshold equals the number of cases: every case must count for the last one to ban.
  TlsServer s(withConfig(configWithFail2Ban(true, static_cast<int>(cases.size()))));
  ASSERT_TRUE(s.ready());
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::size_t offset = s.process->output().size();
    cases[i].act(s);
    EXPECT_TRUE(waitForOutputAfter(*s.process, offset, warningPrefix(cases[i]))) << s.process->output().substr(offset);
  }
  const FailureCase& last = cases.back();
  SCOPED_TRACE(last.name);
  const std::size_t offset = s.process->output().size();
  last.act(s);
  EXPECT_TRUE(waitForOutputAfter(
      *s.process, offset,
      "[FAIL2BAN ] PROTECTION TRIGGERED: IP 127.0.0.1 automatically blocked for 30 min! Reason: " +
          std::to_string(cases.size()) + " handshake/connection error(s) in 60s (" + last.reason + ")\n"))
      << s.process->output().substr(offset);
  EXPECT_THAT(s.process->output().substr(offset), Not(HasSubstr("TLS-WARN")));
}

TEST(HandshakeFailures, WithCountingOffEveryFailureWarnsAndNobodyIsBanned) {
  TlsServer s(withConfig(configWithFail2Ban(false, 5)));
  ASSERT_TRUE(s.ready());
  for (const FailureCase& c : failureCases()) {
    SCOPED_TRACE(c.name);
    const std::size_t offset = s.process->output().size();
    c.act(s);
    EXPECT_TRUE(waitForOutputAfter(*s.process, offset, warningPrefix(c))) << s.process->output().substr(offset);
  }
  EXPECT_EQ(s.curl({s.httpsUrl("/version")}).out, kVersionDocument);
  EXPECT_THAT(s.process->output(), Not(HasSubstr("FAIL2BAN")));
}

TEST(HandshakeFailures, FifthFailureBansSilentlyAndTheAddressIsThenClosedAtAccept) {
  // The test's address as an ordinary client: a trusted proxy is not refused at accept.
  TlsServerOptions options;
  options.env = {{"QS_TRUSTED_PROXIES", "none"}};
  TlsServer s(options);
  ASSERT_TRUE(s.ready());
  for (int i = 0; i < 4; ++i) {
    const std::size_t offset = s.process->output().size();
    { RawConnection hangUp(s.httpsPort); }
    ASSERT_TRUE(waitForOutputAfter(*s.process, offset,
                                   "[TLS-WARN ] Handshake error from 127.0.0.1: Abrupt handshake termination (EOF) (EOF)\n"));
  }
  std::size_t offset = s.process->output().size();
  RawConnection probe(s.httpsPort);
  probe.send(kSSLv2Hello);
  ASSERT_TRUE(waitForOutputAfter(*s.process, offset,
                                 "[FAIL2BAN ] PROTECTION TRIGGERED: IP 127.0.0.1 automatically blocked for 30 min! "
                                 "Reason: 5 handshake/connection error(s) in 60s (Outdated SSLv2 / exploit probe)\n"));
  EXPECT_THAT(s.process->output().substr(offset), Not(HasSubstr("TLS-WARN")));

  // From now on both servers close the address's connections unread, and no line is written about them.
  offset = s.process->output().size();
  EXPECT_NE(s.curl({s.httpsUrl("/version")}).exitCode, 0);
  RawConnection plain(s.httpPort);
  EXPECT_TRUE(closedUnanswered(plain));
  RawConnection tls(s.httpsPort);
  tls.send(kSSLv2Hello);
  EXPECT_TRUE(tls.read(10s).closed);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.process->output().substr(offset), "");
  // Another address is still served.
  RawConnection other(s.httpPort, "127.0.0.6");
  EXPECT_TRUE(answersVersion(other));
}

TEST(HandshakeFailures, HandshakeThatStallsIsCutAtTheHeaderTimeout) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  RawConnection stalled(s.httpsPort);
  stalled.send(kHalfHello);
  EXPECT_TRUE(stalled.read(30s).closed);
  EXPECT_TRUE(waitForOutputAfter(*s.process, 0,
                                 "[TLS-WARN ] Handshake error from 127.0.0.1: Invalid TLS handshake (The socket was "
                                 "closed due to a timeout)\n"))
      << s.process->output();
}

TEST(HandshakeFailures, StopWhileAHandshakeIsPendingClosesItAtOnceWithoutAWarning) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  RawConnection pending(s.httpsPort);
  pending.send(kHalfHello);
  ASSERT_TRUE(waitUntilServerHasRead(s.httpsPort, pending));  // the server is in the handshake
  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->waitExit(), 0);
  EXPECT_THAT(s.process->output(), HasSubstr(serverLine("STOP", "quillSparrow Server successfully stopped. Goodbye!")));
  // The pending handshake is closed at once instead of holding the shutdown until its deadline.
  EXPECT_THAT(s.process->output(), Not(HasSubstr("Error while shutting down server listener")));
  EXPECT_THAT(s.process->output(), Not(HasSubstr("TLS-WARN")));
}

}  // namespace
}  // namespace qs::testing
