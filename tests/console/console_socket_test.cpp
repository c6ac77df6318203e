// The console socket of the real server: a real Unix socket in its working directory, driven by a raw
// client and by the server's own "--console" mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "console/console_client.h"
#include "core/event_log.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/socket_client.h"
#include "support/temp_dir.h"

namespace qs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPromptText(kPrompt);
const std::string kBusy(console::kConsoleBusyText);
constexpr const char* kNoUpdates = "https://127.0.0.1:1/version.json";

// A plain-HTTP server in a fresh working directory, prepared before it starts.
class SocketServer {
 public:
  explicit SocketServer(const std::function<void(const fs::path&)>& prepare = {}) {
    if (prepare) prepare(dir_.path());
    port_ = freePort();
    ServerProcess::Options options;
    options.workDir = dir_.path();
    options.env = {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port_)}, {"QS_UPDATE_URL", kNoUpdates}};
    process_ = std::make_unique<ServerProcess>(options);
  }
  bool ready() { return process_->waitForOutput("Type 'help' or 'commands'") && process_->waitForPort(port_); }
  fs::path socket() const { return dir_ / "console.sock"; }
  // "quillsparrow-server --console" run in the working directory with the given input.
  CommandResult attach(const std::string& input) {
    return runCommand({"sh", "-c", "cd \"$0\" && exec \"$1\" --console", dir_.path().string(),
                       ServerProcess::binary().string()},
                      input);
  }
  int httpStatus(const std::string& path) {
    const auto r = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                               "http://127.0.0.1:" + std::to_string(port_) + path});
    return std::stoi("0" + r.out);
  }
  ServerProcess& process() { return *process_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

TEST(ConsoleSocket, OnlyTheServersUserMayConnectAndCommandsGetTheirReplies) {
  SocketServer s;
  ASSERT_TRUE(s.ready()) << s.process().output();
  struct stat st {};
  ASSERT_EQ(::stat(s.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  SocketClient client(s.socket());
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.readThrough(kPromptText), kPromptText);
  ASSERT_TRUE(client.send("ban 10.9.8.7 30\n"));
  const auto reply = client.readThrough(kPromptText);
  ASSERT_TRUE(reply);
  // The command's own event line, then its reply, as on standard input.
  EXPECT_THAT(*reply, HasSubstr("] [FAIL2BAN ] IP 10.9.8.7 blocked for 30 min [Manual (Admin)]. "));
  EXPECT_THAT(*reply, EndsWith("\n\n[SUCCESS] IP 10.9.8.7 successfully blocked for 30 min.\n\n" + kPromptText));

  // An event from elsewhere while the prompt shows: the prompt's line is redrawn below the event.
  EXPECT_EQ(s.httpStatus("/download"), 400);
  const auto event = client.readThrough(kPromptText);
  ASSERT_TRUE(event);
  EXPECT_THAT(*event, StartsWith("\r\x1b[K["));
  EXPECT_THAT(*event, EndsWith("] [DOWN-ERR ] Request from 127.0.0.1 without token rejected\n" + kPromptText));

  // Standard input keeps its console, and both see the same tables.
  const std::size_t offset = s.process().output().size();
  s.process().writeStdin("blocked\n");
  ASSERT_TRUE(s.process().waitForOutput("10.9.8.7")) << s.process().output().substr(offset);
}

TEST(ConsoleSocket, SecondClientIsRefusedWhileOneIsAttachedAndDetachingLeavesTheServerRunning) {
  SocketServer s;
  ASSERT_TRUE(s.ready()) << s.process().output();
  {
    SocketClient first(s.socket());
    ASSERT_TRUE(first.readThrough(kPromptText));

    const CommandResult second = s.attach("exit\n");
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, kBusy);

    // The refused client's "exit" never ran; the attached one still works.
    ASSERT_TRUE(first.send("unblock 10.1.1.1\n"));
    EXPECT_EQ(first.readThrough(kPromptText),
              "\n[INFO] The IP address 10.1.1.1 is not currently blocked.\n\n" + kPromptText);
  }  // detaches by closing

  // Once the first has gone, the next attaches; its end of input detaches it without stopping the server.
  CommandResult next;
  // The server notices the first client's departure a moment later.
  eventually([&] {
    next = s.attach("ls\n");
    return next.out != kBusy;
  });
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_THAT(next.out, StartsWith(kPromptText + "\n" + std::string(80, '=') + "\n"));
  EXPECT_THAT(next.out, HasSubstr("No active file transfers currently stored on the server."));
  EXPECT_THAT(next.out, EndsWith(kPromptText));
  EXPECT_EQ(s.httpStatus("/upload"), 200);
  EXPECT_FALSE(s.process().waitExit(200ms));
  EXPECT_EQ(s.attach("").exitCode, 0);  // Ctrl-D at once
  EXPECT_EQ(s.httpStatus("/upload"), 200);
}

TEST(ConsoleSocket, ExitThroughTheSocketStopsTheServerAndRemovesTheSocket) {
  // A socket file a crashed run left behind: nobody accepts on it any more.
  auto leaveStaleSocket = [](const fs::path& dir) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = addressOf(dir / "console.sock");
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
  };
  SocketServer s(leaveStaleSocket);
  ASSERT_TRUE(s.ready()) << s.process().output();
  EXPECT_THAT(s.process().output(), ::testing::Not(HasSubstr("Console socket")));

  SocketClient client(s.socket());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.readThrough(kPromptText));
  ASSERT_TRUE(client.send("exit\n"));
  EXPECT_EQ(client.readThrough("\n"), "\n");
  EXPECT_EQ(client.readThrough("\n"), "[STOP] Shutting down server...\n");
  // Still attached: the shutdown's event lines reach the client before the server closes it.
  const auto rest = client.readThrough("Goodbye!\n");
  ASSERT_TRUE(rest);
  EXPECT_THAT(*rest, HasSubstr("Server shutting down gracefully...\n"));
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(s.process().waitExit(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket())));
}

TEST(ConsoleSocket, AnotherKindOfFileInItsPlaceIsLeftAloneAndTheServerServesWithoutIt) {
  SocketServer s([](const fs::path& dir) { writeFile(dir / "console.sock", "the operator's notes\n"); });
  ASSERT_TRUE(s.ready()) << s.process().output();
  EXPECT_THAT(s.process().output(),
              HasSubstr("[WARN     ] Console socket not available: ./console.sock exists and is not a socket; it "
                        "was left alone\n"));
  EXPECT_EQ(readFile(s.socket()), "the operator's notes\n");
  const CommandResult attach = s.attach("help\n");
  EXPECT_EQ(attach.exitCode, 1);
  EXPECT_THAT(attach.err, HasSubstr("cannot attach to the console at ./console.sock: Connection refused"));
  s.process().signal(SIGTERM);
  EXPECT_EQ(s.process().waitExit(), 0);
  EXPECT_EQ(readFile(s.socket()), "the operator's notes\n");
}

}  // namespace
}  // namespace qs::testing
