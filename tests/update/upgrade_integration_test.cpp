#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "support/process.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"
#include "update/update.h"
#include "update/update_host.h"

namespace qs::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs::testing::readFile;
using qs::testing::ServerProcess;
using qs::testing::writeFile;
using testing::UpdateHost;

// A process running the executable at exe now (not one whose image became the ".old" file), or -1.
pid_t processRunning(const fs::path& exe) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    if (fs::read_symlink(entry.path() / "exe", linkError) == exe) return std::stoi(name);
  }
  return -1;
}

pid_t findProcessRunning(const fs::path& exe) {
  for (int i = 0; i < 500; ++i) {
    if (const pid_t pid = processRunning(exe); pid > 0) return pid;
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

// A copy of the built server in a folder of its own, and a signed release of it on the update host.
struct Installation {
  qs::testing::TempDir dir;
  fs::path exe = dir / "bin" / "quillsparrow-server";
  std::string original;
  std::string release;
  int port = qs::testing::freePort();
  std::map<std::string, std::string> env;

  Installation() {
    auto& host = UpdateHost::shared();
    fs::create_directories(exe.parent_path());
    fs::copy_file(ServerProcess::binary(), exe);
    fs::permissions(exe, fs::perms(0755));
    original = readFile(exe);
    // Bytes after the ELF image change the file, not the program.
    release = original + "\nrelease 3.2.0 for the upgrade test\n";
    const std::string binaryPath = host.uniquePath("quillsparrow-server");
    host.put(binaryPath, release);
    const std::string documentPath = host.uniquePath("version.json");
    host.put(documentPath,
             R"({"server": {"version": "3.2.0", "release_date": "2027-01-15", "download_linux": ")" +
                 host.url(binaryPath) + R"(", "signature_linux": ")" + host.sign(release) + R"("}})");
    env = {{"DOMAIN", "off"},
           {"HTTP_PORT", std::to_string(port)},
           {"QS_UPDATE_URL", host.url(documentPath)},
           {"QS_UPDATE_CA_BUNDLE", host.caBundle().string()},
           {"QS_RELEASE_PUBLIC_KEY", host.publicKeyDerBase64()}};
  }

  ServerProcess::Options options() const {
    ServerProcess::Options o;
    o.workDir = dir / "work";
    o.env = env;
    o.executable = exe;
    return o;
  }
};

// The server has opened its console and listens on port.
bool ready(ServerProcess& server, int port) {
  return server.waitForOutput("Interactive command console ready!") && server.waitForPort(port);
}

// Needs the console's "upgrade" command and the bind retry of a restarted server to be wired in.
TEST(UpgradeIntegration, ServerReplacesItselfAndComesBackOnTheSamePort) {
  // The restarted server is our grandchild; as a subreaper we can wait for it once its parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Installation install;
  const fs::path& exe = install.exe;
  const std::string& original = install.original;
  const std::string& release = install.release;
  const int port = install.port;
  ServerProcess server(install.options());
  ASSERT_TRUE(server.waitForOutput("Interactive command console ready!"));
  ASSERT_TRUE(server.waitForPort(port));

  server.writeStdin("upgrade\n");
  ASSERT_TRUE(server.waitForOutput("[UPGRADE SUCCESS] Upgrade applied! Restarting server...", 30s))
      << server.output();
  EXPECT_EQ(server.waitExit(), 0);

  Reaper restarted{findProcessRunning(exe)};
  ASSERT_GT(restarted.pid, 0);
  // The server takes no arguments; passing them on is covered by the upgrade's own tests.
  EXPECT_EQ(commandLineOf(restarted.pid), (std::vector<std::string>{exe.string()}));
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

// Under systemd a process started by the old one would die with its control group: the old one swaps the
// files and leaves with status 75, which the unit's RestartForceExitStatus= turns into a restart.
TEST(UpgradeIntegration, UnderSystemdTheSwapEndsWithStatus75AndStartsNothing) {
  Installation install;
  install.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  ServerProcess server(install.options());
  ASSERT_TRUE(ready(server, install.port)) << server.output();

  // Under systemd the operator's console is the socket: the client still gets the last lines.
  const fs::path socket = install.dir / "work" / "console.sock";
  qs::testing::SocketClient console(socket);
  ASSERT_TRUE(console.readThrough("quillSparrow: "));
  ASSERT_TRUE(console.send("upgrade\n"));
  const auto reply = console.readThrough("the service restarts with the new binary.\n", 30s);
  ASSERT_TRUE(reply) << server.output();
  EXPECT_THAT(*reply, ::testing::EndsWith("[UPGRADE SUCCESS] Upgrade applied! Restarting server...\n"
                                          "[UPGRADE] Running under systemd: exiting with status 75; the service "
                                          "restarts with the new binary.\n"));
  EXPECT_TRUE(console.closedByServer());
  EXPECT_EQ(server.waitExit(30s), 75) << server.output();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_EQ(readFile(install.exe), install.release);
  EXPECT_EQ(readFile(fs::path(install.exe.string() + ".old")), install.original);
  EXPECT_FALSE(fs::exists(install.exe.string() + ".new"));
  // Nothing was started: a restart is spawned (and has run its exec) before the old process exits.
  Reaper stray{processRunning(install.exe)};
  EXPECT_EQ(stray.pid, -1);
}

// Where the package manager owns the executable, the environment file turns the self-upgrade off: the
// console still reports the newer release but leaves the executable and the running server alone.
TEST(UpgradeIntegration, WithSelfUpgradeOffUpgradeChangesNothingAndUpdateStillReports) {
  Installation install;
  install.env["QS_SELF_UPGRADE"] = "off";
  ServerProcess server(install.options());
  ASSERT_TRUE(ready(server, install.port)) << server.output();

  server.writeStdin("update\n");
  ASSERT_TRUE(server.waitForOutput("[UPDATE] Install it through the package manager (apt); 'upgrade' is off here.\n",
                                   30s))
      << server.output();
  EXPECT_THAT(server.output(), ::testing::HasSubstr("[UPDATE] A new server version is available: v3.2.0"));

  server.writeStdin("upgrade\n");
  ASSERT_TRUE(server.waitForOutput(std::string(kSelfUpgradeOffText), 30s)) << server.output();
  EXPECT_THAT(server.output(), ::testing::Not(::testing::HasSubstr("[UPGRADE] Checking for updates")));
  EXPECT_EQ(readFile(install.exe), install.original);
  EXPECT_FALSE(fs::exists(install.exe.string() + ".old"));
  EXPECT_FALSE(fs::exists(install.exe.string() + ".new"));
  const auto answer = qs::testing::runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                               "http://127.0.0.1:" + std::to_string(install.port) + "/version"});
  EXPECT_EQ(answer.out, "200");
}

}  // namespace
}  // namespace qs::update
