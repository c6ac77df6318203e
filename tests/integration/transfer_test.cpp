#include <signal.h>

#include <regex>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/eventually.h"

namespace qs::testing {
namespace {
using ::testing::HasSubstr;

TEST(TransferService, DatabaseSurvivesARestartInItsExactFormat) {
  PlainServer s;
  ASSERT_TRUE(s.ready());
  writeFile(s.dir / "a.bin", std::string(1000, 'a'));
  writeFile(s.dir / "b.bin", "bb");
  ASSERT_EQ(s.curl({"-F", "token=zz-second-token", "-F", "myFile=@" + (s.dir / "a.bin").string(), s.url("/upload")}).out,
            "Upload successful!\n");
  ASSERT_EQ(s.curl({"-F", "token=aa \"quoted\" \xC3\xA9", "-F", "myFile=@" + (s.dir / "b.bin").string(), s.url("/upload")}).out,
            "Upload successful!\n");
  s.process->signal(SIGTERM);
  ASSERT_EQ(s.process->waitExit(), 0);

  const std::string db = readFile(s.dir / "database.json");
  static const std::regex format(
      "\\{\n"
      "  \"aa \\\\\"quoted\\\\\" \xC3\xA9\": \\{\n"
      "    \"disk_filename\": \"transfer_[0-9a-f]{12}_[0-9]+\\.enc\",\n"
      "    \"upload_time\": \"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d*[1-9])?(Z|[+-]\\d{2}:\\d{2})\",\n"
      "    \"file_size\": 2,\n"
      "    \"remote_ip\": \"127.0.0.1\"\n"
      "  \\},\n"
      "  \"zz-second-token\": \\{\n"
      "    \"disk_filename\": \"transfer_[0-9a-f]{12}_[0-9]+\\.enc\",\n"
      "    \"upload_time\": \"[^\"]+\",\n"
      "    \"file_size\": 1000,\n"
      "    \"remote_ip\": \"127.0.0.1\"\n"
      "  \\}\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(db, format)) << db;

  // On a port of its own: the first one may have gone to a server of another test since it was given back.
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ServerProcess again({s.dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  ASSERT_TRUE(again.waitForOutput("Type 'help'") && again.waitForPort(port));
  EXPECT_THAT(again.output(), HasSubstr("[DB       ] Database loaded successfully (2 active transfer(s)).\n"));
  EXPECT_EQ(s.curl({base + "/download?token=zz-second-token"}).out, std::string(1000, 'a'));
  EXPECT_EQ(s.curl({"-G", "--data-urlencode", "token=aa \"quoted\" \xC3\xA9", base + "/download"}).out, "bb");
  again.signal(SIGTERM);
  ASSERT_EQ(again.waitExit(), 0);
  EXPECT_EQ(readFile(s.dir / "database.json"), "{}");
}

TEST(TransferService, LeftoversOfInterruptedUploadsAreRemovedAtStart) {
  TempDir dir;
  std::filesystem::create_directories(dir / "uploads");
  writeFile(dir / "uploads" / "incoming_0011223344556677.part", "half");
  writeFile(dir / "uploads" / "keep.txt", "operator's file");
  const int port = freePort();
  ServerProcess s({dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  ASSERT_TRUE(s.waitForOutput("Type 'help'"));
  EXPECT_FALSE(std::filesystem::exists(dir / "uploads" / "incoming_0011223344556677.part"));
  EXPECT_TRUE(std::filesystem::exists(dir / "uploads" / "keep.txt"));
  EXPECT_THAT(s.output(), HasSubstr("[DB       ] No existing database found. Creating new.\n"));
}

TEST(TransferService, TamperedEntriesAreLeftOutAtLoadAndNeitherServedNorDeleted) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path uploads = dir / "uploads";
  fs::create_directories(uploads / "transfer_dir");
  writeFile(uploads / "transfer_dir" / "inner", "inner");
  writeFile(dir / "secret.txt", "secret");
  writeFile(uploads / "config.json", "{}");
  fs::create_symlink(dir / "secret.txt", uploads / "transfer_link");
  writeFile(uploads / "transfer_good.enc", "good");
  struct Case {
    std::string token;
    std::string name;  // as JSON text
  };
  const Case tampered[] = {
      {"dotdot-token-01", "../../secret.txt"},
      {"parent-token-02", "../secret.txt"},
      {"absolut-token-03", (dir / "secret.txt").string()},
      {"config-token-004", "config.json"},
      {"directory-tok-05", "transfer_dir"},
      {"symlink-token-06", "transfer_link"},
      {"nul-name-token-07", "transfer_good.enc\\u0000x"},
      {"empty-name-tok-08", ""},
  };
  std::string db = "{";
  for (const Case& c : tampered)
    db += "\"" + c.token + "\": {\"disk_filename\": \"" + c.name + "\", \"upload_time\": \"2099-01-01T00:00:00Z\"},";
  db += "\"good-token-00009\": {\"disk_filename\": \"transfer_good.enc\", \"upload_time\": \"2099-01-01T00:00:00Z\"}}";
  writeFile(dir / "database.json", db);

  const int port = freePort();
  ServerProcess s({dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  ASSERT_TRUE(s.waitForOutput("Type 'help'") && s.waitForPort(port));
  const std::string out = s.output();
  for (const Case& c : tampered) {
    SCOPED_TRACE(c.token);
    const std::string masked = c.token.substr(0, 4) + "..." + c.token.substr(c.token.size() - 4);
    const std::string line = "[DB-ERROR ] Entry " + masked + " left out: ";
    EXPECT_NE(out.find(line), std::string::npos);
    EXPECT_EQ(out.find(line), out.rfind(line));  // once
    const auto r = runCommand({"curl", "-sS", "--max-time", "30", "http://127.0.0.1:" + std::to_string(port) +
                                                                     "/download?token=" + c.token});
    EXPECT_EQ(r.out, "Invalid or expired download token.\n");
  }
  EXPECT_THAT(out, HasSubstr("[DB       ] Database loaded successfully (1 active transfer(s)).\n"));

  // Deleting every transfer takes the one real payload and nothing any tampered entry named.
  s.writeStdin("delete-all\n");
  ASSERT_TRUE(s.waitForOutput("(y/n): "));
  s.writeStdin("yes\n");
  ASSERT_TRUE(s.waitForOutput("All active transfers deleted"));
  EXPECT_FALSE(fs::exists(uploads / "transfer_good.enc"));
  EXPECT_EQ(readFile(dir / "secret.txt"), "secret");
  EXPECT_EQ(readFile(uploads / "config.json"), "{}");
  EXPECT_EQ(readFile(uploads / "transfer_dir" / "inner"), "inner");
  s.signal(SIGTERM);
  ASSERT_EQ(s.waitExit(), 0);
  EXPECT_EQ(readFile(dir / "database.json"), "{}");
}

TEST(TransferService, ControlCharactersFromClientsAreEscapedInTheLogFile) {
  TempDir dir;
  writeFile(dir / "config.json", "{\"logging\": {\"enabled\": true, \"log_dir\": \"logs\"}}");
  writeFile(dir / "p.bin", "payload");
  const int port = freePort();
  ServerProcess s({dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  ASSERT_TRUE(s.waitForOutput("Type 'help'") && s.waitForPort(port)) << s.output() << s.errors();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // A token that would clear the operator's screen, from a forwarded "address" that would do the same on a
  // terminal that takes 8-bit control sequences (a header may carry bytes above 0x7F, but no C0 controls).
  const auto r = runCommand({"curl", "-sS", "--max-time", "30", "-H", "X-Forwarded-For: 203.0.113.9\x9b" "2J\xc2\x9b" "0m",
                             "-F", "myFile=@" + (dir / "p.bin").string(),
                             base + "/upload?token=%1B%5B2J-middle-%C2%9B2J"});
  ASSERT_EQ(r.out, "Upload successful!\n");
  s.signal(SIGTERM);
  ASSERT_EQ(s.waitExit(), 0);

  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) log += readFile(e.path());
  // The forwarded value is no address, so the request is the proxy's own and the value appears nowhere.
  EXPECT_THAT(log, HasSubstr("New request from 127.0.0.1\n"));
  EXPECT_THAT(log, HasSubstr("Token: \\x1b[2J...\\xc2\\x9b2J) from 127.0.0.1\n"));
  EXPECT_EQ(log.find("203.0.113.9"), std::string::npos);
  for (const char raw : {'\x1b', '\x9b'}) EXPECT_EQ(log.find(raw), std::string::npos) << int(raw);
  EXPECT_EQ(s.output().find('\x9b'), std::string::npos);
}

TEST(TransferService, MadeUpForwardedValuesAreTheProxysOwnRequestsAndShareItsUploadLimit) {
  TempDir dir;
  // The window is an hour so that the test does not race the clock; the limit is the default 3.
  writeFile(dir / "config.json", "{\"rate_limit\": {\"max_requests\": 3, \"window_seconds\": 3600}}");
  writeFile(dir / "p.bin", "payload");
  const int port = freePort();
  ServerProcess s({dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  ASSERT_TRUE(s.waitForOutput("Type 'help'") && s.waitForPort(port)) << s.output() << s.errors();
  const auto upload = [&](const std::string& forwardedFor, const std::string& token) {
    const auto r = runCommand({"curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                               "X-Forwarded-For: " + forwardedFor, "-F", "token=" + token, "-F",
                               "myFile=@" + (dir / "p.bin").string(),
                               "http://127.0.0.1:" + std::to_string(port) + "/upload"});
    return std::stoi("0" + r.out);
  };
  std::vector<int> statuses;
  for (int i = 0; i < 8; ++i)
    statuses.push_back(upload("203.0.113.7 FAKE [ADMIN] " + std::to_string(i), "made-up-" + std::to_string(i)));
  EXPECT_THAT(statuses, ::testing::ElementsAre(200, 200, 200, 429, 429, 429, 429, 429));
  // A real address behind the same proxy is a client of its own.
  EXPECT_EQ(upload("198.51.100.2", "real-client"), 200);
  ASSERT_TRUE(s.waitForOutput("Token: real...ient) from 198.51.100.2\n")) << s.output();
  const std::string out = s.output();
  EXPECT_THAT(out, HasSubstr("Upload from 127.0.0.1 rejected: Rate limit reached"));
  EXPECT_EQ(out.find("203.0.113.7"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAKE"), std::string::npos) << out;
  s.signal(SIGTERM);
  ASSERT_EQ(s.waitExit(), 0);
}

TEST(TransferService, OfEightUploadsOfOneTokenAtOnceExactlyOneIsAcknowledgedAndItIsTheOneDelivered) {
  PlainServer s;
  ASSERT_TRUE(s.ready());
  constexpr int kUploads = 8;
  std::vector<std::filesystem::path> payloads;
  for (int i = 0; i < kUploads; ++i) {
    payloads.push_back(s.dir / ("p" + std::to_string(i) + ".bin"));
    writeFile(payloads.back(), std::string(200'000, static_cast<char>('a' + i)));
  }
  std::vector<std::string> answers(kUploads);
  std::vector<std::thread> senders;
  for (int i = 0; i < kUploads; ++i) {
    senders.emplace_back([&, i] {
      // Each from an address of its own, below the per-address rate limit.
      answers[i] = s.curl({"-w", "%{http_code}", "-H", "X-Forwarded-For: 203.0.113." + std::to_string(i + 1), "-F",
                           "token=one-shared-token", "-F", "myFile=@" + payloads[i].string(), s.url("/upload")})
                       .out;
    });
  }
  for (auto& t : senders) t.join();
  std::vector<int> acknowledged;
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    if (answers[i] == "Upload successful!\n200") acknowledged.push_back(i);
    else EXPECT_EQ(answers[i], "Upload failed. Please try again.\n409");
  }
  ASSERT_EQ(acknowledged.size(), 1u);
  EXPECT_EQ(uploadFiles(s.dir).size(), 1u);  // the refused payloads are gone, not left for the orphan rule
  EXPECT_EQ(s.body("/download?token=one-shared-token"), readFile(payloads[acknowledged[0]]));
  EXPECT_TRUE(eventually([&] { return uploadFiles(s.dir).empty(); }));
  EXPECT_EQ(s.body("/download?token=one-shared-token"), "Invalid or expired download token.\n");
}

}  // namespace
}  // namespace qs::testing
