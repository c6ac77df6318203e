// The console socket in-process, with event lines from many threads while clients come and go; built once
// more with ThreadSanitizer by test.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "console/console_client.h"
#include "console/console_socket.h"
#include "console/fixture.h"
#include "support/socket_client.h"

namespace qs::console::testing {
namespace {

namespace fs = std::filesystem;
using qs::testing::SocketClient;

const std::string kPromptText(kPrompt);

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Logs `lines` numbered event lines from each of `threads` threads at once.
void logFromThreads(EventLog& log, int threads, int lines) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&log, t, lines] {
      for (int i = 0; i < lines; ++i) log.logf("RACE", "line %d-%d", t, i);
    });
  for (auto& th : pool) th.join();
}

TEST(ConsoleSocketConcurrency, EveryEventLineReachesTheClientWholeWhileCommandsRun) {
  ConsoleFixture f;
  auto opened = ConsoleSocket::open(f.dir / "console.sock", f.services());
  ASSERT_TRUE(opened) << opened.error().message();
  SocketClient client(f.dir / "console.sock");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.readThrough(kPromptText));

  std::thread commands([&client] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(client.send("ban 10.0.0." + std::to_string(i + 1) + "\n"));
    EXPECT_TRUE(client.send("unblock all\n"));
  });
  logFromThreads(f.capture.log(), 4, 100);
  commands.join();

  const auto text = client.readThrough("[SUCCESS] All IP blocks have been removed: 20 IP(s) unblocked.\n\n");
  ASSERT_TRUE(text);
  (*opened)->stopServing();  // hands over what is still queued, then closes
  ASSERT_TRUE(client.closedByServer());
  const std::string all = *text + client.takeReceived();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(count(all, "] [RACE     ] line " + std::to_string(t) + "-" + std::to_string(i) + "\n"), 1u)
          << t << "-" << i;
  EXPECT_EQ(count(all, "successfully blocked for 1 hr."), 20u);
  // Standard output saw the same event lines.
  EXPECT_EQ(count(f.capture.text(), "] [RACE     ] line "), 400u);
}

TEST(ConsoleSocketConcurrency, ClientsComingAndGoingWhileEventsArriveAndCloseWithOneAttached) {
  ConsoleFixture f;
  const fs::path path = f.dir / "console.sock";
  auto opened = ConsoleSocket::open(path, f.services());
  ASSERT_TRUE(opened) << opened.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) logFromThreads(f.capture.log(), 2, 10);
  });
  // The server notices a client's departure a moment after it closed: until then a new one is refused.
  auto attach = [&path] {
    std::unique_ptr<SocketClient> client;
    for (int i = 0; i < 500 && !(client && client->readThrough(kPromptText, std::chrono::milliseconds(100))); ++i)
      client = std::make_unique<SocketClient>(path);
    return client;
  };
  for (int round = 0; round < 20; ++round) {
    const auto a = attach();
    ASSERT_TRUE(a);
    SocketClient b(path);
    EXPECT_EQ(b.readThrough(std::string(kConsoleBusyText)), std::string(kConsoleBusyText));
    EXPECT_TRUE(b.closedByServer());
    if (round % 2 == 0) {
      EXPECT_TRUE(a->send("ls\n"));
      EXPECT_TRUE(a->readThrough("ACTIVE TRANSFERS"));
    }
  }
  const auto last = attach();
  stop = true;
  events.join();
  ASSERT_TRUE(last);

  (*opened)->stopServing();
  EXPECT_TRUE(last->closedByServer());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  (*opened)->stopServing();  // a second close does nothing
}

}  // namespace
}  // namespace qs::console::testing
