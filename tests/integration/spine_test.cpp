#include <signal.h>

#include <regex>

#include "server_fixture.h"

namespace qs::testing {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

// The event lines of an output with their time stamps removed, so order and text can be compared exactly.
std::vector<std::string> eventLines(const std::string& out) {
  // A line printed while the console prompt shows follows the prompt and the erase sequence.
  static const std::regex stamp(R"((^|\x1b\[K)\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, stamp)) lines.push_back(m.suffix().str());
  return lines;
}

TEST(Spine, StartsInPlainModeWithBannerLinesAndConfigFile) {
  PlainServer s;
  ASSERT_TRUE(s.ready()) << s.process->output() << s.process->errors();
  const std::string out = s.process->output();
  const std::string rule(60, '=');
  EXPECT_EQ(out.rfind(rule + "\n          quillSparrow Server v3.1.0\n" + rule + "\n", 0), 0u) << out;
  const auto lines = eventLines(out);
  const std::vector<std::string> expected{
      "[START    ] Server initialization...",
      "[START    ] Upload directory: ./uploads",
      "[START    ] Database path:    ./database.json",
      "[START    ] Max. retention:   24h0m0s",
  };
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lines.begin())) << out;
  EXPECT_THAT(out, HasSubstr("[START    ] quillSparrow Server running on HTTP port " + std::to_string(s.port) +
                             " (TLS disabled)\n"));
  EXPECT_THAT(out, HasSubstr("[START    ] Security: Fail2Ban active | Max. Upload: 32 GB | Upload-Timeout: 4 hrs\n"));
  EXPECT_THAT(out, HasSubstr(rule + "\n  [CLI] Interactive command console ready!\n"
                                    "  Type 'help' or 'commands' to see all control commands.\n" + rule + "\n"));
  EXPECT_TRUE(std::filesystem::is_directory(s.dir / "uploads"));
  EXPECT_THAT(readFile(s.dir / "config.json"), HasSubstr("\"download_fail_limit\": {"));
}

TEST(Spine, VersionEndpointAnswersEveryMethodOnBothPaths) {
  PlainServer s;
  ASSERT_TRUE(s.ready());
  const std::string doc = "{\"name\":\"quillSparrow Server\",\"release_date\":\"2026-11-26\",\"version\":\"3.1.0\"}\n";
  EXPECT_EQ(s.body("/version"), doc);
  EXPECT_EQ(s.body("/version.json"), doc);
  EXPECT_EQ(s.curl({"-X", "POST", s.url("/version")}).out, doc);
  const std::string head = s.curl({"-I", "-H", "Origin: https://example.org", s.url("/version")}).out;
  EXPECT_THAT(head, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
  EXPECT_THAT(head, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
}

TEST(Spine, OtherPathsGetTheNotFoundAnswer) {
  PlainServer s;
  ASSERT_TRUE(s.ready());
  for (const char* path : {"/upload/", "/Upload", "/", "/version/", "/download/x"}) {
    SCOPED_TRACE(path);
    const auto r = s.curl({"-i", s.url(path)});
    EXPECT_THAT(r.out, HasSubstr("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(r.out, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("\r\n\r\n404 page not found\n"));
  }
}

TEST(Spine, StopSignalsShutDownInOrderWithStatusZero) {
  for (const auto& [signo, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(name);
    PlainServer s;
    ASSERT_TRUE(s.ready());
    s.process->signal(signo);
    s.process->signal(signo);  // a second signal is absorbed, not fatal
    ASSERT_EQ(s.process->waitExit(), 0);
    const auto lines = eventLines(s.process->output());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], std::string("[STOP     ] Signal received (") + name + "). Shutting down server...");
    EXPECT_EQ(lines[lines.size() - 3], "[STOP     ] Server shutting down gracefully...");
    EXPECT_EQ(lines[lines.size() - 2], "[DB       ] Database atomically updated (0 active transfers).");
    EXPECT_EQ(lines[lines.size() - 1], "[STOP     ] quillSparrow Server successfully stopped. Goodbye!");
  }
}

TEST(Spine, TakenPortEndsWithTheBindErrorAndStatusOne) {
  PlainServer first;
  ASSERT_TRUE(first.ready());
  ServerProcess second({first.dir.path() / "second", {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(first.port)}}, {}, true, {}});
  ASSERT_EQ(second.waitExit(), 1) << second.output();
  EXPECT_THAT(second.output(), HasSubstr("[ERROR    ] Could not bind HTTP port " + std::to_string(first.port) + ": "));
  EXPECT_THAT(second.output(), HasSubstr("[STOP     ] quillSparrow Server successfully stopped. Goodbye!"));
}

TEST(Spine, PortTextThatIsNotANumberFailsTheBindNamingIt) {
  TempDir dir;
  ServerProcess s({dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", "abc"}}, {}, true, {}});
  ASSERT_EQ(s.waitExit(), 1);
  EXPECT_THAT(s.output(), HasSubstr("[ERROR    ] Could not bind HTTP port abc: "));
}

TEST(Spine, InvalidConfigIsBackedUpAndNamedInAWarning) {
  TempDir dir;
  writeFile(dir / "config.json", "{not json");
  const int port = freePort();
  ServerProcess s({dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  ASSERT_TRUE(s.waitForOutput("Type 'help'"));
  EXPECT_EQ(readFile(dir / "config.json.bak"), "{not json");
  EXPECT_THAT(s.output(), HasSubstr("[WARN     ] "));
  EXPECT_THAT(s.output(), HasSubstr("config.json.bak"));
  EXPECT_THAT(readFile(dir / "config.json"), HasSubstr("\"logging\": {"));
}

TEST(Spine, DailyLogFileReceivesTheEventLines) {
  TempDir dir;
  writeFile(dir / "config.json", R"({"logging":{"enabled":true,"log_dir":"./mylogs"}})");
  const int port = freePort();
  ServerProcess s({dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  ASSERT_TRUE(s.waitForOutput("Type 'help'"));
  s.signal(SIGTERM);
  ASSERT_EQ(s.waitExit(), 0);
  std::string logText;
  for (const auto& e : std::filesystem::directory_iterator(dir / "mylogs")) {
    EXPECT_THAT(e.path().filename().string(), ::testing::MatchesRegex(R"(quillsparrow_[0-9]{4}-[0-9]{2}-[0-9]{2}\.log)"));
    logText += readFile(e.path());
  }
  EXPECT_THAT(logText, HasSubstr("] [START    ] Server initialization...\n"));
  EXPECT_THAT(logText, HasSubstr("] [STOP     ] quillSparrow Server successfully stopped. Goodbye!\n"));
  EXPECT_THAT(logText, Not(HasSubstr("=====")));
}

TEST(Spine, EndOfStandardInputKeepsTheServerServing) {
  PlainServer s({}, /*keepStdinOpen=*/false);
  ASSERT_TRUE(s.ready());
  EXPECT_THAT(s.body("/version"), HasSubstr("3.1.0"));
  s.process->signal(SIGTERM);
  EXPECT_EQ(s.process->waitExit(), 0);
}

}  // namespace
}  // namespace qs::testing
