// The real server killed with SIGKILL while its transfer table lives in database.json and its journal: no
// acknowledged upload is lost, whether or not database.json was rewritten before the kill.
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server_fixture.h"
#include "support/eventually.h"

namespace qs::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Node {
  explicit Node(const TempDir& dir) : port(freePort()) {
    process = std::make_unique<ServerProcess>(
        ServerProcess::Options{dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  }
  bool ready() { return process->waitForOutput("Type 'help' or 'commands'") && process->waitForPort(port); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Each upload names its own client (loopback is a trusted proxy), so the per-address limit stays out.
  bool upload(const std::string& token, const fs::path& payload, const std::string& client) const {
    return runCommand({"curl", "-sS", "--max-time", "30", "-H", "X-Forwarded-For: " + client, "-F",
                       "token=" + token, "-F", "myFile=@" + payload.string(), url("/upload")})
               .out == "Upload successful!\n";
  }
  std::string download(const std::string& token) const {
    return runCommand({"curl", "-sS", "--max-time", "30", url("/download?token=" + token)}).out;
  }
  void kill() {
    process->signal(SIGKILL);
    ASSERT_TRUE(process->waitExit().has_value());
  }
  int port;
  std::unique_ptr<ServerProcess> process;
};

TEST(JournalCrash, AKillBetweenTheJournalRecordsAndTheRewriteLosesNothingAcknowledged) {
  TempDir dir;
  fs::create_directories(dir / "uploads");
  // database.json cannot be rewritten while its temporary name is taken by a directory: every change stays in
  // the journal alone until the kill.
  fs::create_directory(dir / "database.json.tmp");
  std::vector<std::string> tokens;
  {
    Node node(dir);
    ASSERT_TRUE(node.ready());
    for (int i = 0; i < 5; ++i) {
      tokens.push_back("journal-token-" + std::to_string(i));
      writeFile(dir / (tokens.back() + ".bin"), "payload of " + tokens.back());
      ASSERT_TRUE(node.upload(tokens.back(), dir / (tokens.back() + ".bin"), "192.0.2." + std::to_string(i + 1)));
    }
    ASSERT_EQ(node.download(tokens[0]), "payload of " + tokens[0]);  // a removal, journalled too
    ASSERT_TRUE(eventually([&] { return node.process->output().find("Error writing temporary database") !=
                                        std::string::npos; }));
    node.kill();
  }
  EXPECT_FALSE(fs::exists(dir / "database.json"));

  fs::remove(dir / "database.json.tmp");
  Node again(dir);
  ASSERT_TRUE(again.ready());
  EXPECT_THAT(again.process->output(), HasSubstr("[DB       ] Database journal replayed (6 change(s)"));
  EXPECT_THAT(again.process->output(), HasSubstr("[DB       ] Database loaded successfully (4 active transfer(s)).\n"));
  EXPECT_EQ(again.download(tokens[0]), "Invalid or expired download token.\n");
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(again.download(tokens[i]), "payload of " + tokens[i]);
  // The first rewrite after the start folds the journal into database.json.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "database.json") && readFile(dir / "database.json") == "{}"; }));
}

TEST(JournalCrash, RepeatedKillsDuringUploadsLoseNoAcknowledgedUpload) {
  constexpr int kRounds = 5;
  constexpr int kSenders = 4;
  TempDir dir;
  fs::create_directories(dir / "uploads");
  std::mutex mutex;
  std::vector<std::string> acknowledged;  // under mutex
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Node node(dir);
    ASSERT_TRUE(node.ready());
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = acknowledged.size();
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; !stop && i < 500; ++i) {
          const std::string token = "crash-" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
          const fs::path payload = dir / (token + ".bin");
          writeFile(payload, "payload of " + token);
          const std::string client = "198.51." + std::to_string(round * kSenders + t) + "." + std::to_string(i % 250 + 1);
          if (node.upload(token, payload, client)) {
            std::lock_guard lock(mutex);
            acknowledged.push_back(token);
          }
          fs::remove(payload);
        }
      });
    }
    // Killed while uploads are on their way, some answered and some not.
    const bool enough = eventually(
        [&] {
          std::lock_guard lock(mutex);
          return acknowledged.size() >= before + 12;
        },
        60s);
    node.kill();
    stop = true;
    for (auto& s : senders) s.join();
    ASSERT_TRUE(enough);
  }

  Node last(dir);
  ASSERT_TRUE(last.ready());
  std::vector<std::string> lost;
  for (const std::string& token : acknowledged)
    if (last.download(token) != "payload of " + token) lost.push_back(token);
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  EXPECT_THAT(lost, ::testing::IsEmpty()) << "of " << acknowledged.size() << " acknowledged";
}

}  // namespace
}  // namespace qs::testing
