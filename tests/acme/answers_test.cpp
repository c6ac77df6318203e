// A CA that answers outside the protocol, limits the rate, is unavailable, untrusted or silent: each ends
// the flow with its own failure code, promptly, and nothing is published.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <thread>

#include "acme/acme_client.h"
#include "acme/session.h"
#include "acme/transport.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tls_listener.h"

namespace qs::acme {
namespace {

using namespace std::chrono_literals;
using qs::testing::readFile;
using qs::testing::runCommand;
using qs::testing::TempDir;
using qs::testing::TlsListener;

// Counts publications of either challenge type, so a test can show that a flow failed before it
// offered a challenge. Withdrawals are accepted and not counted.
class NoResponder final : public ChallengeResponder {
 public:
  void publishHttp01(const std::string&, const std::string&) override { ++published; }
  void withdrawHttp01(const std::string&) override {}
  void publishTlsAlpn01(const std::string&, const std::string&, const std::string&) override { ++published; }
  void withdrawTlsAlpn01(const std::string&) override {}
  int published = 0;
};

// Builds a complete response. Each line in headers must end with its own CRLF, because
// Content-Length follows directly; an empty string is fine. The length is computed from body, so a
// test that expects a bad answer gets it from the content and not from wrong framing.
std::string http(const std::string& statusLine, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A server certificate for 127.0.0.1 and the file a client trusts it by.
struct LocalCa {
  // The certificate is self-signed, so the same cert.pem is both what the listener presents and
  // what the client is given as its bundle.
  TempDir dir;
  LocalCa() {
    // Needs the openssl command. The subjectAltName carries the address because the URLs name the
    // host by IP, and -nodes leaves the key without a passphrase so the listener can load it
    // unattended.
    const auto r =
        runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
    // Throwing from the constructor ends the test here with openssl's own message, rather than
    // later with a puzzling TLS failure.
    if (r.exitCode != 0) throw std::runtime_error(r.err);
  }
  std::string bundle() const { return (dir / "cert.pem").string(); }
  void serveOn(TlsListener& listener) const {
    listener.setCertificate(readFile(dir / "cert.pem"), readFile(dir / "key.pem"));
  }
};

// Short limits keep failing flows quick; the 2 s request timeout is what the elapsed-time bound in
// the silent-CA test rests on. The account key path lies in the caller's directory, so clients
// given separate directories share no key file.
ClientSettings settingsFor(const std::string& directoryUrl, const std::string& bundle, const TempDir& dir) {
  ClientSettings s;
  s.directoryUrl = directoryUrl;
  s.caBundle = bundle;
  s.accountKeyFile = dir / "account.key";
  s.requestTimeout = 2s;
  s.maxPollInterval = 1s;
  s.orderTimeout = 10s;
  return s;
}

TEST(AcmeAnswers, AnswersOutsideTheProtocolAndErrorStatusesMapToTheirCodes) {
  ::signal(SIGPIPE, SIG_IGN);
  LocalCa ca;
  TlsListener listener;
  ca.serveOn(listener);
  const std::string self = "https://127.0.0.1:" + std::to_string(listener.port());
  const std::string selfDirectory = R"({"newNonce":")" + self + R"(/nonce","newAccount":")" + self +
                                    R"(/account","newOrder":")" + self + R"(/order"})";
  const std::string problem = "Content-Type: application/problem+json\r\n";
  struct Case {
    const char* name;
    std::string reply;
    AcmeErrc code;
    std::optional<std::chrono::seconds> retryAfter;
    std::string detailHas = {};
  };
  const std::vector<Case> cases{
      {"html instead of a directory", http("200 OK", "Content-Type: text/html\r\n", "<html>hello</html>"),
       AcmeErrc::BadAnswer, std::nullopt, "is not an ACME directory"},
      {"directory of plain http URLs",
       http("200 OK", "", R"({"newNonce":"http://a/n","newAccount":"http://a/a","newOrder":"http://a/o"})"),
       AcmeErrc::BadAnswer, std::nullopt, "names no HTTPS URL"},
      {"no Replay-Nonce from newNonce", http("200 OK", "", selfDirectory), AcmeErrc::BadAnswer, std::nullopt,
       "gave no Replay-Nonce"},
      {"not HTTP at all", "\x01\x02garbage\r\n\r\n", AcmeErrc::BadAnswer, std::nullopt},
      {"more than a megabyte", http("200 OK", "", "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}"), AcmeErrc::BadAnswer,
       std::nullopt, "more than 1 MiB"},
      {"rate limited",
       http("429 Too Many Requests", problem + "Retry-After: 120\r\n",
            R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow down"})"),
       AcmeErrc::RateLimited, std::chrono::seconds(120)},
      {"unavailable", http("503 Service Unavailable", "Retry-After: 30\r\n", ""), AcmeErrc::Transport,
       std::chrono::seconds(30)},
      {"problem document",
       http("400 Bad Request", problem, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no\nnewlines"})"),
       AcmeErrc::Refused, std::nullopt, "malformed: no newlines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener.setReply(c.reply);
    TempDir dir;
    NoResponder responder;
    Client client(settingsFor(self + "/dir", ca.bundle(), dir));
    const auto result = client.obtain("garbage.example.org", ChallengeType::Http01, responder);
    ASSERT_TRUE(result.has_error());
    const Error& f = result.error();
    EXPECT_EQ(f.code, c.code) << f.detail;
    EXPECT_EQ(client.retryAfter(), c.retryAfter);
    EXPECT_THAT(f.detail, ::testing::HasSubstr(c.detailHas));
    EXPECT_EQ(f.detail.find('\n'), std::string::npos) << "the CA's text reaches the log line by line";
    EXPECT_LT(f.detail.size(), 1000u);
    EXPECT_EQ(responder.published, 0);
  }
}

TEST(AcmeAnswers, RetryAfterIsReadAsSecondsOrAsADate) {
  // Formats the time 120 s ahead as an HTTP date. It has to go through gmtime, since the text
  // claims GMT whatever the machine's time zone.
  const auto inTwoMinutes = [] {
    const std::time_t t = std::time(nullptr) + 120;
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    return std::string(text);
  }();
  EXPECT_EQ(parseRetryAfter("120"), std::chrono::seconds(120));
  EXPECT_EQ(parseRetryAfter(" 0 "), std::chrono::seconds(0));
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT"), std::chrono::seconds(0));  // already past
  const auto dated = parseRetryAfter(inTwoMinutes);
  ASSERT_TRUE(dated);
  // The clock moves on between formatting and parsing, so the result may fall short of 120 but not
  // exceed it; 5 s are allowed for a slow machine.
  EXPECT_GE(*dated, std::chrono::seconds(115));
  EXPECT_LE(*dated, std::chrono::seconds(120));
  // The whole value has to be readable: "12abc" is not taken as 12, and a negative number gives no
  // value rather than zero.
  for (const char* unreadable : {"", "soon", "-5", "12abc"})
    EXPECT_EQ(parseRetryAfter(unreadable), std::nullopt) << unreadable;
}

TEST(AcmeAnswers, PollingFollowsRetryAfterWithinTheClientsBounds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::optional<seconds> retryAfter;
    milliseconds backoff;
    seconds maxInterval;
    milliseconds expected;
  };
  // A Retry-After of 3 s overrides the 250 ms backoff, while 3600 s is cut to the 10 s maximum.
  // Without the header the backoff counts, and 64000 ms is cut to the same maximum. The last case
  // shows that a floor of 250 ms beats even a maximum of zero, so polling cannot turn into a busy
  // loop.
  for (const Case& c : {Case{seconds(3), milliseconds(250), seconds(10), milliseconds(3000)},
                        Case{seconds(3600), milliseconds(250), seconds(10), milliseconds(10000)},
                        Case{seconds(0), milliseconds(250), seconds(10), milliseconds(250)},
                        Case{std::nullopt, milliseconds(4000), seconds(10), milliseconds(4000)},
                        Case{std::nullopt, milliseconds(64000), seconds(10), milliseconds(10000)},
                        Case{std::nullopt, milliseconds(500), seconds(0), milliseconds(250)}}) {
    SCOPED_TRACE(c.expected.count());
    EXPECT_EQ(pollDelay(c.retryAfter, c.backoff, c.maxInterval), c.expected);
  }
}

TEST(AcmeAnswers, UntrustedOrSilentCaIsATransportFailureWithinTheRequestTimeoutOrOnCancel) {
  LocalCa ca, other;
  TlsListener listener(http("200 OK", "", "{}"));
  ca.serveOn(listener);
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/dir";

  // Accepts connections (the kernel completes them) but never says a word.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silentUrl = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/dir";

  struct Case {
    const char* name;
    std::string url, bundle;
  };
  for (const Case& c : {Case{"the system store does not know a private CA", url, ""},
                        Case{"a bundle replaces the system store, and this one is another CA's", url, other.bundle()},
                        Case{"a CA that never answers", silentUrl, ca.bundle()}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NoResponder responder;
    Client client(settingsFor(c.url, c.bundle, dir));
    const auto start = std::chrono::steady_clock::now();
    const auto result = client.obtain("trust.example.org", ChallengeType::Http01, responder);
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().code, AcmeErrc::Transport) << result.error().detail;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the request timeout is 2 s
  }
  // A request in flight ends on cancel, long before its own timeout.
  TempDir dir;
  NoResponder responder;
  auto settings = settingsFor(silentUrl, ca.bundle(), dir);
  settings.requestTimeout = 60s;
  Client client(settings);
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    client.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = client.obtain("trust.example.org", ChallengeType::Http01, responder);
  stopper.join();
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code, AcmeErrc::Transport);
  EXPECT_THAT(result.error().detail, ::testing::HasSubstr("cancelled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(silent);
}

}  // namespace
}  // namespace qs::acme
