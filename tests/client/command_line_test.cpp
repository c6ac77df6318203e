// The client's command line: help and version, and the exit status of each kind of mistake or failure that
// needs no transfer to show.
#include "client_fixture.h"

namespace qs::testing {
namespace {

struct Invocation {
  std::vector<std::string> args;
  int status;
  std::string says;  // on standard output for status 0, else on standard error
};

TEST(ClientCommandLine, EachInvocationEndsWithItsDocumentedStatus) {
  TempDir dir;
  writeFile(dir / "exists.txt", "x");
  const int closed = freePort();  // nothing listens there
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed) + "/";
  const std::vector<Invocation> cases{
      {{"--help"}, 0, "quillsparrow receive LINK"},
      {{"--version"}, 0, "quillsparrow 3.1.0 (transfer format v1)"},
      {{}, 2, "no command"},
      {{"fetch", "x"}, 2, "unknown command fetch"},
      {{"send"}, 2, "send takes one FILE"},
      {{"send", "a", "b"}, 2, "send takes one FILE"},
      {{"send", "a", "--bogus"}, 2, "unknown option --bogus"},
      {{"send", "a", "--server", "ftp://x/"}, 2, "--server wants an http:// or https:// address"},
      {{"send", "a", "--retries", "0"}, 2, "--retries wants a number"},
      {{"receive", "http://127.0.0.1:1/#tooshort"}, 2, "not a 16-byte secret"},
      {{"receive", "no link at all"}, 2, "Not a transfer link"},
      {{"send", (dir / "missing.bin").string(), "--server", unreachable}, 6, "No such file or directory"},
      {{"send", dir.path().string(), "--server", unreachable}, 6, "not a regular file"},
      {{"send", (dir / "exists.txt").string(), "--server", unreachable, "--retries", "1"}, 3,
       "The server could not be reached"},
      {{"receive", unreachable + "#AAECAwQFBgcICQoLDA0ODw", "--retries", "1"}, 3, "The server could not be reached"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"env", "HOME=" + dir.path().string(), clientBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult r = runCommand(argv);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_THAT(c.status == 0 ? r.out : r.err, ::testing::HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace qs::testing
