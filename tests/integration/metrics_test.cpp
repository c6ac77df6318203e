// The Prometheus endpoint of the real server: counters that move by exactly what a scripted mix of traffic did,
// a scrape that promtool and a real Prometheus accept, the bearer token rule, and labels that never carry what a
// client sent.
#include <ctime>
#include <regex>
#include <set>
#include <sstream>

#include "server_fixture.h"
#include "support/eventually.h"
#include "support/postgres.h"
#include "tls_fixture.h"

namespace qs::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Samples of a scrape by their name with labels as written ("x_total{result=\"stored\"}").
using Scrape = std::map<std::string, double>;

// Splits each sample line at its last space, so a space inside a label value stays in the key:
// "x_total{result=\"stored\"} 2" becomes that name mapped to 2. It relies on samples carrying no
// trailing timestamp. Comments and blank lines are skipped, empty text gives an empty map, a
// repeated name keeps its last value, and a value that is not a number makes std::stod throw,
// which fails the calling test.
Scrape parseScrape(const std::string& text) {
  Scrape samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// A plain server with its metrics listener on a loopback port of its own. No trusted proxies: each test client's
// own loopback address (127.0.0.N) is its address.
struct MetricsServer : PlainServer {
  // Draws the free port once and passes it on by delegation, because the base class needs it in
  // the environment before metricsPort exists. Calling freePort() separately for each use could
  // give two different ports.
  explicit MetricsServer(std::map<std::string, std::string> env = {})
      : MetricsServer(std::move(env), PortOf{freePort()}) {}
  // A type of its own for the port, so the delegated call picks the private-use overload below and
  // one value reaches both the environment and metricsPort.
  struct PortOf {
    int value;
  };
  MetricsServer(std::map<std::string, std::string> env, PortOf listen)
      : PlainServer(withMetrics(std::move(env), listen.value)), metricsPort(listen.value) {}
  // Static because it runs while the base class is still being constructed, when no member may be
  // touched. emplace leaves a key that is already there, so a test can override either default; a
  // test that passes its own QS_METRICS_ADDR would have to keep its port equal to metricsPort.
  static std::map<std::string, std::string> withMetrics(std::map<std::string, std::string> env, int listen) {
    env.emplace("QS_METRICS_ADDR", "127.0.0.1:" + std::to_string(listen));
    env.emplace("QS_TRUSTED_PROXIES", "none");
    return env;
  }
  // The metrics listener is polled after the transfer port is up. The scrape carries no
  // credentials, so with QS_METRICS_TOKEN set this would never see 200; such a test waits with
  // ready() and then for a 401.
  bool metricsReady() {
    return ready() && eventually([this] { return scrapeStatus({}) == 200; });
  }
  std::string metricsUrl(const std::string& path = "/metrics") const {
    return "http://127.0.0.1:" + std::to_string(metricsPort) + path;
  }
  // The arguments are taken by value so the URL can be appended last. An empty list is a scrape
  // without credentials.
  int scrapeStatus(std::vector<std::string> args, const std::string& path = "/metrics") const {
    args.push_back(metricsUrl(path));
    return status(args);
  }
  std::string scrapeText(std::vector<std::string> args = {}) const {
    args.push_back(metricsUrl());
    return curl(args).out;
  }
  // Every call is a fresh scrape returned by value. Tests that poll index the temporary with [],
  // where a missing sample reads as 0; assertions on a kept scrape use at(), which throws when the
  // sample is absent.
  Scrape scrape() const { return parseScrape(scrapeText()); }
  // curl from the loopback address `from`, with the status codes of every answer, one per line.
  std::vector<int> statuses(const std::string& from, const std::vector<std::vector<std::string>>& requests) const {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // --next resets curl's per-request options, so the source address, output and status format
      // are repeated for each request. Keeping all of them in one curl process is what lets later
      // requests reuse an open connection, which the ban test depends on.
      if (i > 0) args.push_back("--next");
      args.insert(args.end(), {"--interface", from, "-o", "/dev/null", "-w", "%{http_code}\\n"});
      args.insert(args.end(), requests[i].begin(), requests[i].end());
    }
    std::istringstream out(curl(args).out);
    std::vector<int> codes;
    // The leading "0" turns an empty line into 0 instead of an exception and leaves real codes
    // alone: "0404" is read in base ten as 404. A request that got no HTTP answer is printed by
    // curl as 000 and also becomes 0.
    for (std::string line; std::getline(out, line);) codes.push_back(std::stoi("0" + line));
    return codes;
  }
  int metricsPort;
};

// A sample missing from a scrape counts as 0 on that side. A series that first appears in the
// second scrape with value 2 has moved by 2, and an expected movement of 0 holds for a series that
// is absent from both.
double delta(const Scrape& before, const Scrape& after, const std::string& key) {
  const auto b = before.find(key);
  const auto a = after.find(key);
  return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
}

// Each group of requests comes from its own loopback address, so the rate limit, the ban and the
// connection cap triggered by one group do not change the answers of another. Changing an address
// or adding a request means reworking the table of movements below.
TEST(Metrics, CountersMoveByExactlyWhatTheTrafficDid) {
  MetricsServer s;
  ASSERT_TRUE(s.metricsReady());
  const std::string payload = randomBytes(3000, 7);
  writeFile(s.dir / "payload.bin", payload);
  const std::string file = "myFile=@" + (s.dir / "payload.bin").string();
  // The baseline is taken before the first scripted request, so whatever the readiness checks
  // added is subtracted out.
  const Scrape before = s.scrape();

  // Three uploads pass the rate limit of one address (two stored, one conflict), the fourth does not.
  EXPECT_EQ(s.statuses("127.0.0.2", {{"-F", file, s.url("/upload?token=first")},
                                     {"-F", file, s.url("/upload?token=second")},
                                     {"-F", file, s.url("/upload?token=first")},
                                     {"-F", file, s.url("/upload?token=third")}}),
            (std::vector<int>{200, 200, 409, 429}));
  // A body declared over the cap, and a form without a token.
  EXPECT_EQ(s.statuses("127.0.0.3", {{"-H", "Content-Length: 40000000000", "-H",
                                      "Content-Type: multipart/form-data; boundary=xx", "--data-binary", "abc",
                                      s.url("/upload?token=big")},
                                     {"-F", file, s.url("/upload")}}),
            (std::vector<int>{413, 400}));
  // A delivery, the same token again, and a preview of the other.
  EXPECT_EQ(s.statuses("127.0.0.4", {{s.url("/download?token=first")},
                                     {s.url("/download?token=first")},
                                     {s.url("/download?token=second&preview=1")}}),
            (std::vector<int>{200, 404, 200}));
  // Ten unknown tokens ban the address; the same connection's next download and upload meet the ban, and a new
  // connection from it is closed at accept.
  std::vector<std::vector<std::string>> guesses;
  // The order is fixed by the limit: the ten unknown tokens must each be answered 404 before the
  // valid download and the upload, which then get 429 although the token "second" exists.
  for (int i = 0; i < 10; ++i) guesses.push_back({s.url("/download?token=guess" + std::to_string(i))});
  guesses.push_back({s.url("/download?token=second")});
  guesses.push_back({"-F", file, s.url("/upload?token=banned")});
  std::vector<int> expected(10, 404);
  expected.insert(expected.end(), {429, 429});
  EXPECT_EQ(s.statuses("127.0.0.5", guesses), expected);
  // The 0 stands for no HTTP status at all. This refusal happens at the connection, so it moves
  // the refused connections counter and neither the upload nor the download results.
  EXPECT_EQ(s.statuses("127.0.0.5", {{s.url("/version")}}), (std::vector<int>{0}));
  // Fifteen open connections from one address are the cap: the sixteenth is closed unread.
  std::vector<RawConnection> open;
  // The vector keeps the fifteen connections open until the end of the test, which is why the
  // scrape below can expect exactly 15 open.
  for (int i = 0; i < 15; ++i) open.emplace_back(s.port, "127.0.0.6");
  RawConnection sixteenth(s.port, "127.0.0.6");
  EXPECT_TRUE(closedUnanswered(sixteenth));

  const Scrape after = s.scrape();
  // Sums over all the groups. For example, not_found is 11: the second fetch of "first" plus the
  // ten guesses. The preview adds its 3000 bytes to the bytes sent but not to the download size or
  // duration, so those histograms hold one entry. Results expected at 0 are listed to show that
  // nothing was counted twice under another outcome.
  const std::map<std::string, double> moved{
      {"quillsparrow_uploads_total{result=\"stored\"}", 2},
      {"quillsparrow_uploads_total{result=\"conflict\"}", 1},
      {"quillsparrow_uploads_total{result=\"refused_ratelimit\"}", 1},
      {"quillsparrow_uploads_total{result=\"refused_ban\"}", 1},
      {"quillsparrow_uploads_total{result=\"too_large\"}", 1},
      {"quillsparrow_uploads_total{result=\"bad_request\"}", 1},
      {"quillsparrow_uploads_total{result=\"refused_disk\"}", 0},
      {"quillsparrow_uploads_total{result=\"server_error\"}", 0},
      {"quillsparrow_uploads_total{result=\"interrupted\"}", 0},
      {"quillsparrow_downloads_total{result=\"delivered\"}", 1},
      {"quillsparrow_downloads_total{result=\"not_found\"}", 11},
      {"quillsparrow_downloads_total{result=\"preview\"}", 1},
      {"quillsparrow_downloads_total{result=\"refused_ban\"}", 1},
      {"quillsparrow_downloads_total{result=\"interrupted\"}", 0},
      {"quillsparrow_downloads_total{result=\"server_error\"}", 0},
      {"quillsparrow_sent_bytes_total{protocol=\"http1\"}", 2 * 3000},  // the delivery and the whole preview
      {"quillsparrow_sent_bytes_total{protocol=\"h2\"}", 0},
      {"quillsparrow_bans_total{kind=\"download_limit\"}", 1},
      {"quillsparrow_bans_total{kind=\"scanner\"}", 0},
      {"quillsparrow_connections_refused_total{reason=\"banned\"}", 1},
      {"quillsparrow_connections_refused_total{reason=\"per_address_limit\"}", 1},
      {"quillsparrow_upload_size_bytes_count", 2},
      {"quillsparrow_upload_duration_seconds_count", 2},
      {"quillsparrow_download_size_bytes_count", 1},
      {"quillsparrow_download_size_bytes_sum", 3000},
      {"quillsparrow_download_duration_seconds_count", 1},
  };
  for (const auto& [key, by] : moved) EXPECT_EQ(delta(before, after, key), by) << key;
  // Two were stored and one remains: delivering "first" removed it, while the preview of "second"
  // left it in place.
  EXPECT_EQ(after.at("quillsparrow_stored_transfers"), 1);
  EXPECT_EQ(after.at("quillsparrow_stored_bytes"), 3000);
  EXPECT_EQ(after.at("quillsparrow_banned_addresses"), 1);
  EXPECT_EQ(after.at("quillsparrow_connections_open"), 15);
  EXPECT_EQ(after.at("quillsparrow_build_info{version=\"3.1.0\"}"), 1);
  // Every upload's body went through the counter: the two stored ones are at least their payloads.
  EXPECT_GE(delta(before, after, "quillsparrow_received_bytes_total{protocol=\"http1\"}"), 2 * 3000);
  // These depend on the machine and the process, so only their presence and a positive value can
  // be asserted.
  EXPECT_GT(after.at("quillsparrow_disk_total_bytes"), 0);
  EXPECT_GT(after.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(after.at("process_open_fds"), 0);
}

TEST(Metrics, GaugesShowOpenConnectionsAndResumableUploadsUntilOneIsStored) {
  MetricsServer s;
  ASSERT_TRUE(s.metricsReady());
  std::vector<RawConnection> idle;
  for (int i = 0; i < 2; ++i) idle.emplace_back(s.port, "127.0.0.2");
  // The scrape's own connection goes to the metrics listener and is not part of this gauge. The
  // wait covers the time between the client's connect and the server's accept.
  EXPECT_TRUE(eventually([&] { return s.scrape()["quillsparrow_connections_open"] == 2; }));

  const std::string created = s.curl({"-i", "-X", "POST", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Length: 100",
                                      "-H", "Upload-Metadata: token dHVzdG9rZW4=", s.url("/upload/tus")})
                                  .out;
  std::smatch location;
  // The match holds iterators into `created`, so that string has to stay alive and unchanged while
  // `location` is used. The header name may start in either case, and the capture stops before the
  // carriage return.
  ASSERT_TRUE(std::regex_search(created, location, std::regex("[Ll]ocation: *([^\r\n]+)"))) << created;
  // A Location may be a full URL or only a path; a path is completed with the server's own
  // address.
  const std::string target = location[1].str().starts_with("http") ? location[1].str() : s.url(location[1].str());
  writeFile(s.dir / "part.bin", std::string(40, 'x'));
  // Upload-Offset has to equal the bytes the server already holds: 0 for this first part of 40,
  // then 40 for the remaining 60, which reaches the declared length of 100.
  EXPECT_EQ(s.status({"-X", "PATCH", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Offset: 0", "-H",
                      "Content-Type: application/offset+octet-stream", "--data-binary",
                      "@" + (s.dir / "part.bin").string(), target}),
            204);
  const Scrape after = s.scrape();
  EXPECT_EQ(after.at("quillsparrow_resumable_uploads"), 1);
  EXPECT_EQ(after.at("quillsparrow_resumable_bytes"), 40);
  EXPECT_GE(after.at("quillsparrow_received_bytes_total{protocol=\"http1\"}"), 40);
  EXPECT_EQ(after.at("quillsparrow_uploads_total{result=\"stored\"}"), 0);  // a resumable upload is not one yet

  // The append that makes it whole stores it; a creation for the token now held is refused as a conflict.
  writeFile(s.dir / "rest.bin", std::string(60, 'y'));
  EXPECT_EQ(s.status({"-X", "PATCH", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Offset: 40", "-H",
                      "Content-Type: application/offset+octet-stream", "--data-binary",
                      "@" + (s.dir / "rest.bin").string(), target}),
            204);
  EXPECT_EQ(s.status({"-X", "POST", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Length: 100", "-H",
                      "Upload-Metadata: token dHVzdG9rZW4=", s.url("/upload/tus")}),
            409);
  const Scrape done = s.scrape();
  EXPECT_EQ(done.at("quillsparrow_uploads_total{result=\"stored\"}"), 1);
  EXPECT_EQ(done.at("quillsparrow_uploads_total{result=\"conflict\"}"), 1);
  // The size recorded is that of the whole upload, 40 + 60, not of the append that completed it.
  EXPECT_EQ(done.at("quillsparrow_upload_size_bytes_sum"), 100);
  EXPECT_EQ(done.at("quillsparrow_resumable_uploads"), 0);
  EXPECT_EQ(done.at("quillsparrow_stored_transfers"), 1);
  // Destroying the connections closes them on the client side; the server notices a little later,
  // hence the polling.
  idle.clear();
  EXPECT_TRUE(eventually([&] { return s.scrape()["quillsparrow_connections_open"] == 0; }));
}

TEST(Metrics, TheListenerKeepsAConnectionBoundOfItsOwn) {
  MetricsServer s;
  ASSERT_TRUE(s.metricsReady());
  std::vector<RawConnection> scrapers;
  for (int i = 0; i < 8; ++i) scrapers.emplace_back(s.metricsPort, "127.0.0.2");
  for (auto& c : scrapers) {
    // Every answer is read before the ninth connection is opened, so all eight are known to be
    // accepted and served. The requests do not ask for a close, so under HTTP/1.1 the connections
    // stay open and keep their places.
    c.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(c.read(10s, "process_max_fds").data, HasSubstr("quillsparrow_build_info"));
  }
  // A different address from the eight, which shows that the bound covers the listener as a whole
  // and is not counted per address.
  RawConnection ninth(s.metricsPort, "127.0.0.3");
  EXPECT_TRUE(closedUnanswered(ninth));
  // Neither the transfer ports' guard nor their cap sees the scrapers: the same address is served there.
  RawConnection transfer(s.port, "127.0.0.2");
  EXPECT_TRUE(answersVersion(transfer));
  // Dropping one connection frees a place for curl's own. The server may take a moment to see the
  // close, so the scrape is retried.
  scrapers.pop_back();
  EXPECT_TRUE(eventually([&] { return s.scrapeStatus({}) == 200; }));
}

TEST(Metrics, HttpsCountsHandshakesByOutcomeBytesByProtocolAndTheCertificatesEnd) {
  const int metricsPort = freePort();
  TlsServerOptions options;
  options.env = {{"QS_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}, {"QS_TRUSTED_PROXIES", "none"}};
  TlsServer s(options);
  ASSERT_TRUE(s.ready());
  const std::string metricsUrl = "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics";
  auto scrape = [&] { return parseScrape(s.curl({metricsUrl}).out); };
  // Until the listener accepts connections curl prints nothing, which parses to an empty map.
  ASSERT_TRUE(eventually([&] { return !scrape().empty(); }));
  const Scrape before = scrape();

  writeFile(s.dir / "payload.bin", randomBytes(5000, 3));
  EXPECT_THAT(s.curl({"--http2", "-F", "myFile=@" + (s.dir / "payload.bin").string(),
                      s.httpsUrl("/upload?token=over-h2")}).out,
              HasSubstr("successful"));
  EXPECT_EQ(s.curl({"--http2", "-o", "/dev/null", "-w", "%{http_version} %{size_download}",
                    s.httpsUrl("/download?token=over-h2")}).out,
            "2 5000");
  EXPECT_EQ(s.curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_code}", s.httpsUrl("/version")}).out, "200");
  RawConnection plain(s.httpsPort, "127.0.0.4");
  plain.send(kVersionRequest);
  plain.read(10s);

  Scrape after;
  // `after` is declared outside the lambda so that the assertions below read the very scrape that
  // first showed the plain HTTP attempt.
  ASSERT_TRUE(eventually([&] {
    after = scrape();
    return delta(before, after, "quillsparrow_tls_handshakes_total{outcome=\"plain_http\"}") == 1;
  }));
  // One handshake for each of the three curl runs: the upload, the download and the /version
  // request. The plain HTTP attempt is counted only under its own outcome.
  EXPECT_EQ(delta(before, after, "quillsparrow_tls_handshakes_total{outcome=\"succeeded\"}"), 3);
  EXPECT_EQ(delta(before, after, "quillsparrow_sent_bytes_total{protocol=\"h2\"}"), 5000);
  // The /version answer went out over HTTP/1.1, yet this stays at 0: the counter follows file
  // content, not headers or small answers.
  EXPECT_EQ(delta(before, after, "quillsparrow_sent_bytes_total{protocol=\"http1\"}"), 0);
  EXPECT_GE(delta(before, after, "quillsparrow_received_bytes_total{protocol=\"h2\"}"), 5000);
  EXPECT_EQ(delta(before, after, "quillsparrow_received_bytes_total{protocol=\"http1\"}"), 0);
  EXPECT_EQ(delta(before, after, "quillsparrow_uploads_total{result=\"stored\"}"), 1);
  EXPECT_EQ(delta(before, after, "quillsparrow_downloads_total{result=\"delivered\"}"), 1);
  // The test pair is valid for two days from its making.
  const double expiry = after.at("quillsparrow_certificate_expiry_timestamp_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // A loose window around the two days: more than one day must be left, and the upper bound allows
  // a minute of slack for clock and rounding differences.
  EXPECT_GT(expiry, now + 86400);
  EXPECT_LE(expiry, now + 2 * 86400 + 60);
}

TEST(Metrics, AnOutageOfTheSharedStoreShowsAndEnds) {
  if (const auto why = PostgresServer::missing()) GTEST_SKIP() << *why;
  // Declared before the server, so it is destroyed after it and the server never outlives its
  // database by scope order.
  PostgresServer pg;
  MetricsServer s(std::map<std::string, std::string>{{"QS_DATABASE_URL", pg.createDatabase("qs")},
                                                     {"QS_NODE_ID", "m1"}});
  ASSERT_TRUE(s.metricsReady());
  writeFile(s.dir / "payload.bin", "payload");
  const std::string file = "myFile=@" + (s.dir / "payload.bin").string();
  ASSERT_EQ(s.status({"-F", file, s.url("/upload?token=before-outage")}), 200);
  const Scrape up = s.scrape();
  EXPECT_EQ(up.at("quillsparrow_store_outage"), 0);
  EXPECT_EQ(up.at("quillsparrow_stored_transfers"), 1);

  pg.stop();
  EXPECT_EQ(s.status({"-F", file, s.url("/upload?token=during-outage")}), 503);
  const Scrape down = s.scrape();
  EXPECT_EQ(down.at("quillsparrow_store_outage"), 1);
  // At least one, since a single refused upload may involve more than one failed call to the
  // store, whereas the upload itself is counted once.
  EXPECT_GE(delta(up, down, "quillsparrow_store_errors_total"), 1);
  EXPECT_EQ(delta(up, down, "quillsparrow_uploads_total{result=\"server_error\"}"), 1);
  EXPECT_FALSE(down.contains("quillsparrow_stored_transfers"));  // unknown while the store cannot be read

  pg.start();
  // The server has to find the database again by itself, without a restart. The count of 1
  // afterwards shows that the earlier transfer survived and that the upload answered 503 left
  // nothing behind.
  EXPECT_TRUE(eventually([&] { return s.scrape()["quillsparrow_store_outage"] == 0; }, 30s, 200ms));
  EXPECT_EQ(s.scrape().at("quillsparrow_stored_transfers"), 1);
}

TEST(Metrics, PromtoolAcceptsAScrape) {
  MetricsServer s;
  ASSERT_TRUE(s.metricsReady());
  writeFile(s.dir / "payload.bin", "payload");
  s.curl({"-F", "myFile=@" + (s.dir / "payload.bin").string(), s.url("/upload?token=lint")});
  const std::string text = s.scrapeText();
  // Checked first so that promtool is given a scrape with real traffic in it, not only zeros.
  ASSERT_THAT(text, HasSubstr("quillsparrow_uploads_total{result=\"stored\"} 1"));
  const CommandResult checked = runCommand({"promtool", "check", "metrics"}, text);
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
}

// The README's scrape block and alert rules as an operator copies them.
TEST(Metrics, TheReadmesScrapeBlockAndAlertRulesAreValid) {
  const std::string readme = readFile(QS_README_FILE);
  const auto section = readme.find("## Metrics");
  ASSERT_NE(section, std::string::npos);
  std::vector<std::string> blocks;
  const std::regex yaml("```yaml\n([\\s\\S]*?)```");
  // From the section's heading to the next heading of the same level. When it is the last section,
  // find returns npos and the length runs past the end, which substr cuts to the rest of the file.
  const std::string text = readme.substr(section, readme.find("\n## ", section + 1) - section);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), yaml); it != std::sregex_iterator(); ++it)
    blocks.push_back((*it)[1]);
  // Order matters as well as number: the first block is used as the scrape configuration and the
  // second as the rules, so another yaml block in this README section breaks the test.
  ASSERT_EQ(blocks.size(), 2u);
  TempDir dir;
  writeFile(dir / "prometheus.yml", "global: {}\n" + blocks[0]);
  writeFile(dir / "rules.yml", blocks[1]);
  const CommandResult config = runCommand({"promtool", "check", "config", (dir / "prometheus.yml").string()});
  EXPECT_EQ(config.exitCode, 0) << config.out << config.err;
  const CommandResult rules = runCommand({"promtool", "check", "rules", (dir / "rules.yml").string()});
  EXPECT_EQ(rules.exitCode, 0) << rules.out << rules.err;
  // Tied to the README: adding or removing an alert rule there means changing this count.
  EXPECT_THAT(rules.out, HasSubstr("3 rules found"));
}

TEST(Metrics, RealPrometheusScrapesTheEndpointAndAnswersForTheUploadCounter) {
  MetricsServer s;
  ASSERT_TRUE(s.metricsReady());
  writeFile(s.dir / "payload.bin", "payload");
  ASSERT_EQ(s.status({"-F", "myFile=@" + (s.dir / "payload.bin").string(), s.url("/upload?token=prom")}), 200);

  TempDir prom;
  const int webPort = freePort();
  // The one-second interval lets the first sample arrive well within the 60 seconds allowed below.
  writeFile(prom / "prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: quillsparrow\n"
                                     "    static_configs:\n      - targets: ['127.0.0.1:" +
                                         std::to_string(s.metricsPort) + "']\n");
  ServerProcess prometheus(ServerProcess::Options{
      prom.path(),
      {},
      {"--config.file=" + (prom / "prometheus.yml").string(), "--storage.tsdb.path=" + (prom / "data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
      false,
      "/usr/bin/prometheus"});
  const std::string query = "http://127.0.0.1:" + std::to_string(webPort) + "/api/v1/query";
  std::string answer;
  const bool answered = eventually(
      [&] {
        // -G with --data-urlencode sends the query as an encoded GET parameter, since its braces
        // and quotes cannot stand in a URL as they are.
        answer = s.curl({"-G", query, "--data-urlencode", "query=quillsparrow_uploads_total{result=\"stored\"}"}).out;
        // Prometheus returns each value as a pair of timestamp and quoted number, so this text
        // closes a pair whose value is 1. Connection failures and empty results lack it, so one
        // loop waits for both the start of Prometheus and its first scrape.
        return answer.find("\"1\"]") != std::string::npos;
      },
      60s, 250ms);
  EXPECT_TRUE(answered) << answer << prometheus.errors();
  EXPECT_THAT(answer, HasSubstr("\"job\":\"quillsparrow\""));
}

TEST(Metrics, ATokenIsAskedForWhenSetAndComparedWhole) {
  MetricsServer s(std::map<std::string, std::string>{{"QS_METRICS_TOKEN", "s3cret-Token"}});
  ASSERT_TRUE(s.ready());
  // A 401 is the sign of readiness here, because a scrape without the token is never answered with
  // 200.
  ASSERT_TRUE(eventually([&] { return s.scrapeStatus({}) == 401; }));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The near misses are one character short, one character long, and the right token under the
  // wrong scheme; a comparison by prefix in either direction would let one of the first two
  // through.
  const Case cases[] = {
      {{}, 401},
      {{"-H", "Authorization: Bearer s3cret-Toke"}, 401},
      {{"-H", "Authorization: Bearer s3cret-Token2"}, 401},
      {{"-H", "Authorization: Basic s3cret-Token"}, 401},
      {{"-H", "Authorization: Bearer s3cret-Token"}, 200},
  };
  for (const Case& c : cases) EXPECT_EQ(s.scrapeStatus(c.args), c.status) << (c.args.empty() ? "none" : c.args[1]);
  EXPECT_THAT(s.curl({"-i", s.metricsUrl()}).out, HasSubstr("WWW-Authenticate: Bearer"));
  // Only /metrics is served, and only there is a scrape.
  EXPECT_EQ(s.scrapeStatus({"-H", "Authorization: Bearer s3cret-Token"}, "/"), 404);
  EXPECT_EQ(s.scrapeStatus({"-H", "Authorization: Bearer s3cret-Token"}, "/upload"), 404);
  // The transfer ports know nothing of it.
  EXPECT_EQ(s.status({s.url("/metrics")}), 404);
}

TEST(Metrics, AnAddressBeyondLoopbackWithoutATokenEndsTheStart) {
  TempDir dir;
  ServerProcess server(ServerProcess::Options{
      dir.path(),
      {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(freePort())},
       {"QS_METRICS_ADDR", "0.0.0.0:" + std::to_string(freePort())}},
      {},
      false,
      {}});
  // waitExit gives an optional, so a process that does not end in time also fails this comparison.
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_THAT(server.errors(), HasSubstr("QS_METRICS_ADDR names an address other than loopback: set "
                                         "QS_METRICS_TOKEN too, or listen on 127.0.0.1"));
  EXPECT_THAT(server.output(), Not(HasSubstr("Server initialization")));
}

TEST(Metrics, NoLabelCarriesATokenAnAddressOrAPath) {
  MetricsServer s;
  ASSERT_TRUE(s.metricsReady());
  writeFile(s.dir / "payload.bin", "payload");
  const std::string file = "myFile=@" + (s.dir / "payload.bin").string();
  // Chosen to break the text format or to be recognisable if they leak: quotes and braces that
  // imitate a label, a path, bytes outside ASCII, a newline and an address.
  const std::vector<std::string> tokens{"we\"ird{result=\"stored\"}", "../../etc/passwd", "t\xc3\xb6ken with spaces",
                                        "line\nbreak", "192.0.2.77"};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i);
    // --form-string sends the value literally, whereas -F would give special meaning to some
    // characters in it.
    s.statuses(from, {{"--form-string", "token=" + tokens[i], "-F", file, s.url("/upload")},
                      {"-G", "--data-urlencode", "token=" + tokens[i], s.url("/download")},
                      {"--path-as-is", s.url("/download/../x%22y?token=%7B%7D")}});
  }
  const std::string text = s.scrapeText();
  // All five must have been stored; otherwise the absence of the tokens from the scrape would
  // prove nothing.
  ASSERT_THAT(text, HasSubstr("quillsparrow_uploads_total{result=\"stored\"} 5"));

  // These two sets are allow lists: a new label name, a new label value or a changed version fails
  // the test until it is added here.
  const std::set<std::string> names{"result", "protocol", "reason", "outcome", "kind", "le", "version"};
  // Bucket bounds, accepted for the label "le" alone: forms such as +Inf, 4096, 0.5 or 1e+06.
  const std::regex number(R"(\+Inf|[0-9]+(\.[0-9]+)?(e[+-][0-9]+)?)");
  const std::set<std::string> values{
      "stored",    "conflict",  "refused_ratelimit", "refused_ban", "refused_disk", "too_large", "bad_request",
      "server_error", "interrupted", "delivered", "preview", "not_found", "http1", "h2", "banned",
      "per_address_limit", "succeeded", "failed", "unknown_server_name", "sslv2_probe", "plain_http",
      "peer_closed", "no_certificate", "other", "scanner", "download_limit", "manual", "3.1.0"};
  // A value may contain escaped characters, so an escaped quote does not end it early and the
  // whole value is compared with the allow list.
  const std::regex pair(R"re(([a-z_]+)="((?:[^"\\]|\\.)*)")re");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    const auto open = line.find('{');
    if (open == std::string::npos) continue;
    // Cut at the last closing brace, so a brace inside a label value would not hide what follows
    // it.
    const std::string labels = line.substr(open, line.rfind('}') - open);
    for (auto it = std::sregex_iterator(labels.begin(), labels.end(), pair); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1], value = (*it)[2];
      EXPECT_TRUE(names.contains(name)) << line;
      EXPECT_TRUE(values.contains(value) || (name == "le" && std::regex_match(value, number))) << line;
    }
  }
  for (const std::string& t : tokens) EXPECT_THAT(text, Not(HasSubstr(t)));
  // Fragments catch what the search for whole tokens cannot: a token with a quote or newline would
  // appear escaped and no longer match its raw form, but "ird{" is the same in both.
  for (const char* leak : {"127.0.0", "/upload", "/download", "passwd", "ird{"}) EXPECT_THAT(text, Not(HasSubstr(leak)));
}

}  // namespace
}  // namespace qs::testing
