// The server binary's options, run in an empty working directory that must stay empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qs::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The server binary run with args in dir.
CommandResult runIn(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"sh", "-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"",
                                ServerProcess::binary().string(), dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, {}, std::chrono::seconds(10));
}

TEST(CommandLine, OptionsPrintTheirTextAndExitWithoutTouchingTheWorkingDirectory) {
  TempDir dir;
  const CommandResult help = runIn(dir.path(), {"--help"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  const std::string usage = help.out;
  EXPECT_THAT(usage, StartsWith("Usage: quillsparrow-server [--console | --help | --version]\n"));
  for (const char* topic : {"--console", "--version", "HTTP_PORT", "HTTPS_PORT", "DOMAIN", "SSL_CERT", "CERT_DIR",
                            "QS_UPDATE_URL", "QS_RELEASE_PUBLIC_KEY", "QS_SELF_UPGRADE", "INVOCATION_ID", "config.json",
                            "database.json", "uploads/", "console.sock"})
    EXPECT_THAT(usage, HasSubstr(topic));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--version"}, 0, "quillSparrow Server v3.1.0\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--verbose"}, 2, "", "quillsparrow-server: unknown option '--verbose'\n\n" + usage},
      {{"-"}, 2, "", "quillsparrow-server: unknown option '-'\n\n" + usage},
      {{"serve"}, 2, "", "quillsparrow-server: unexpected argument 'serve'\n\n" + usage},
      {{"--version", "--help"}, 2, "", "quillsparrow-server: too many arguments\n\n" + usage},
      // No server runs here: the client says so and stays out of the directory.
      {{"--console"}, 1, "",
       "quillsparrow-server: cannot attach to the console at ./console.sock: No such file or directory (is the "
       "server running with this working directory?)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " ..." : ""));
    const CommandResult r = runIn(dir.path(), c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace qs::testing
