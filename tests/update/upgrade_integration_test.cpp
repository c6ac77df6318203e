#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"
#include "update/update_host.h"

namespace qs::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs::testing::readFile;
using qs::testing::ServerProcess;
using qs::testing::writeFile;
using testing::UpdateHost;

// The process now running the executable at exe (not its parent, whose image became the ".old" file).
pid_t findProcessRunning(const fs::path& exe) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkError;
      if (fs::read_symlink(entry.path() / "exe", linkError) == exe) return std::stoi(name);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

std::vector<std::string> commandLineOf(pid_t pid) {
  const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\0') continue;
    out.push_back(raw.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Ends the restarted server, which became our child when its parent exited.
struct Reaper {
  pid_t pid = -1;
  ~Reaper() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Needs the console's "upgrade" command and the bind retry of a restarted server to be wired in.
TEST(UpgradeIntegration, ServerReplacesItselfAndComesBackOnTheSamePort) {
  // The restarted server is our grandchild; as a subreaper we can wait for it once its parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto& host = UpdateHost::shared();
  qs::testing::TempDir dir;
  const fs::path exe = dir / "bin" / "quillsparrow-server";
  fs::create_directories(exe.parent_path());
  fs::copy_file(ServerProcess::binary(), exe);
  fs::permissions(exe, fs::perms(0755));
  const std::string original = readFile(exe);
  // Bytes after the ELF image change the file, not the program.
  const std::string release = original + "\nrelease 3.2.0 for the upgrade test\n";
  const std::string binaryPath = host.uniquePath("quillsparrow-server");
  host.put(binaryPath, release);
  const std::string documentPath = host.uniquePath("version.json");
  host.put(documentPath, R"({"server": {"version": "3.2.0", "release_date": "2027-01-15", "download_linux": ")" +
                             host.url(binaryPath) + R"(", "signature_linux": ")" + host.sign(release) + R"("}})");

  const int port = qs::testing::freePort();
  ServerProcess server({.workDir = dir / "work",
                        .env = {{"DOMAIN", "off"},
                                {"HTTP_PORT", std::to_string(port)},
                                {"QS_UPDATE_URL", host.url(documentPath)},
                                {"QS_UPDATE_CA_BUNDLE", host.caBundle().string()},
                                {"QS_RELEASE_PUBLIC_KEY", host.publicKeyDerBase64()}},
                        .args = {"--first", "second argument"},
                        .executable = exe});
  ASSERT_TRUE(server.waitForOutput("Interactive command console ready!"));
  ASSERT_TRUE(server.waitForPort(port));

  server.writeStdin("upgrade\n");
  ASSERT_TRUE(server.waitForOutput("[UPGRADE SUCCESS] Upgrade applied! Restarting server...", 30s))
      << server.output();
  EXPECT_EQ(server.waitExit(), 0);

  Reaper restarted{findProcessRunning(exe)};
  ASSERT_GT(restarted.pid, 0);
  EXPECT_EQ(commandLineOf(restarted.pid),
            (std::vector<std::string>{exe.string(), "--first", "second argument"}));
  EXPECT_EQ(readFile(exe), release);
  EXPECT_EQ(readFile(fs::path(exe.string() + ".old")), original);
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));

  // The new process writes to the same console and answers on the same port.
  for (int i = 0; i < 1000 && occurrences(server.output(), "Interactive command console ready!") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(occurrences(server.output(), "Interactive command console ready!"), 2u) << server.output();
  ASSERT_TRUE(server.waitForPort(port, 15s));
  const auto answer = qs::testing::runCommand(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + "/version"});
  EXPECT_EQ(answer.out, "200");

  ::kill(restarted.pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1500 && !ended; ++i) {
    ended = ::waitpid(restarted.pid, &status, WNOHANG) == restarted.pid;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended);
  restarted.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qs::update
