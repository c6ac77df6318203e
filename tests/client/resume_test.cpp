// A send resumes where the server's offset says: after the server is killed and started again, and after the
// client itself is killed and run again on the same, unchanged file; a changed file starts a new transfer.
#include <signal.h>
#include <sys/stat.h>

#include "client_fixture.h"
#include "support/eventually.h"

namespace qs::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 24 << 20;

// The bytes of the resumable upload on the server so far (0 before it begins or after it ends).
std::uintmax_t partialBytes(const ClientServer& s) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.dir / "uploads", ec))
    if (e.path().filename().string().starts_with("resumable_")) bytes = std::max(bytes, e.file_size(ec));
  return bytes;
}

std::unique_ptr<ServerProcess> startClient(const ClientServer& s, std::vector<std::string> args) {
  return std::make_unique<ServerProcess>(
      ServerProcess::Options{s.dir.path(), {{"XDG_STATE_HOME", (s.dir / "state").string()}}, args, false, clientBinary()});
}

TEST(CommandLineClientResume, ASendOutlivesAServerKilledAndStartedAgain) {
  ClientServer s;
  const fs::path source = s.dir / "big.bin";
  writeFile(source, randomBytes(kSize, 3));
  // Slowed down, so that the kill falls in the middle of the transfer.
  auto sender = startClient(s, {"send", source.string(), "--server", s.base(), "--limit-rate", "6M"});
  ASSERT_TRUE(eventually([&] { return partialBytes(s) > (4u << 20); }, 60s));
  s.process->signal(SIGKILL);
  ASSERT_TRUE(s.process->waitExit().has_value());
  s.restart();
  const auto status = sender->waitExit(120s);
  ASSERT_EQ(status, 0) << sender->errors();
  const std::string link = linkOf({0, sender->output(), {}});
  fs::create_directories(s.dir / "out");
  const CommandResult received = s.receive(link, s.dir / "out");
  ASSERT_EQ(received.exitCode, 0) << received.err;
  EXPECT_EQ(sha256Of(s.dir / "out" / "big.bin"), sha256Of(source));
}

TEST(CommandLineClientResume, AKilledSendResumesFromItsStateFileAndAChangedFileStartsAfresh) {
  ClientServer s;
  const fs::path source = s.dir / "big.bin";
  writeFile(source, randomBytes(kSize, 5));
  auto killed = startClient(s, {"send", source.string(), "--server", s.base(), "--limit-rate", "6M"});
  ASSERT_TRUE(eventually([&] { return partialBytes(s) > (4u << 20); }, 60s));
  killed->signal(SIGKILL);
  ASSERT_TRUE(killed->waitExit().has_value());
  const std::uintmax_t reached = partialBytes(s);

  std::vector<fs::path> states;
  for (const auto& e : fs::directory_iterator(s.dir / "state" / "quillsparrow")) states.push_back(e.path());
  ASSERT_EQ(states.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(states[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto resumed = startClient(s, {"send", source.string(), "--server", s.base()});
  ASSERT_EQ(resumed->waitExit(120s), 0) << resumed->errors();
  EXPECT_THAT(resumed->errors(), ::testing::HasSubstr("Resuming the earlier send"));
  const std::string at = resumed->errors().substr(resumed->errors().find("at byte ") + 8);
  EXPECT_GE(std::stoull(at) + (16u << 20), reached);  // from the acknowledged offset, not from the start
  EXPECT_GT(std::stoull(at), 0u);
  EXPECT_TRUE(fs::is_empty(s.dir / "state" / "quillsparrow"));
  fs::create_directories(s.dir / "out");
  ASSERT_EQ(s.receive(linkOf({0, resumed->output(), {}}), s.dir / "out").exitCode, 0);
  EXPECT_EQ(sha256Of(s.dir / "out" / "big.bin"), sha256Of(source));

  // Killed again, then the file changes: the next send begins a new transfer, and the old upload is ended.
  auto again = startClient(s, {"send", source.string(), "--server", s.base(), "--limit-rate", "6M"});
  ASSERT_TRUE(eventually([&] { return partialBytes(s) > (4u << 20); }, 60s));
  again->signal(SIGKILL);
  ASSERT_TRUE(again->waitExit().has_value());
  writeFile(source, randomBytes(kSize, 6));
  auto fresh = startClient(s, {"send", source.string(), "--server", s.base()});
  ASSERT_EQ(fresh->waitExit(120s), 0) << fresh->errors();
  EXPECT_THAT(fresh->errors(), ::testing::Not(::testing::HasSubstr("Resuming")));
  fs::remove(s.dir / "out" / "big.bin");
  ASSERT_EQ(s.receive(linkOf({0, fresh->output(), {}}), s.dir / "out").exitCode, 0);
  EXPECT_EQ(sha256Of(s.dir / "out" / "big.bin"), sha256Of(source));
  EXPECT_EQ(partialBytes(s), 0u);  // the abandoned upload was terminated
}

// The temporary file of a receive in progress, and its size (0 when there is none).
std::uintmax_t receivingBytes(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".quillsparrow-")) bytes = std::max(bytes, e.file_size(ec));
  return bytes;
}

TEST(CommandLineClientResume, AReceiveOutlivesAServerKilledAndStartedAgainAndAnInterruptedOneLeavesNoFile) {
  ClientServer s;
  const fs::path source = s.dir / "big.bin";
  writeFile(source, randomBytes(kSize, 8));
  const CommandResult sent = s.send(source);
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  const std::string link = linkOf(sent);
  const fs::path out = s.dir / "out";
  fs::create_directories(out);

  // Stopped by SIGINT in the middle: nothing is left, and the link still works (under a rate limit the client
  // keeps its socket's buffer small, so the server has not delivered the last byte).
  auto stopped = startClient(s, {"receive", link, "-o", out.string(), "--limit-rate", "6M"});
  ASSERT_TRUE(eventually([&] { return receivingBytes(out) > (4u << 20); }, 60s));
  stopped->signal(SIGINT);
  EXPECT_EQ(stopped->waitExit(30s), 130);
  EXPECT_TRUE(fs::is_empty(out));

  // The server killed in the middle: the client asks again from the bytes it has.
  auto receiver = startClient(s, {"receive", link, "-o", out.string(), "--limit-rate", "6M"});
  ASSERT_TRUE(eventually([&] { return receivingBytes(out) > (4u << 20); }, 60s)) << receiver->errors();
  s.process->signal(SIGKILL);
  ASSERT_TRUE(s.process->waitExit().has_value());
  s.restart();
  ASSERT_EQ(receiver->waitExit(120s), 0) << receiver->errors();
  EXPECT_THAT(s.process->output(), ::testing::HasSubstr(", bytes "));  // a range answer: "(size, bytes a-b/n)"
  EXPECT_EQ(filesIn(out), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(sha256Of(out / "big.bin"), sha256Of(source));
}

}  // namespace
}  // namespace qs::testing
