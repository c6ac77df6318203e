// What the real server creates and rewrites in its working directory, started under a strict umask: its own
// directories and files get exactly their modes, while an operator's directories, permission bits and
// symbolic links stay as they were.
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "server_fixture.h"

namespace qs::testing {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets the process's umask for one scope; the server started inside inherits it.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

std::optional<mode_t> modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// The single daily log file in dir, if there is exactly one.
std::optional<fs::path> onlyFileIn(const fs::path& dir) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (found) return std::nullopt;
    found = e.path();
  }
  return found;
}

constexpr const char* kLoggingOn = R"({"logging": {"enabled": true, "log_dir": "logs/daily"}})";

TEST(FileModes, NewPathsGetExactModesAndOperatorsChoicesStay) {
  struct Expect {
    std::string path;  // relative to the working directory; "<log file>" for the day's log file
    mode_t mode;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::vector<Expect> expected;
  };
  const std::vector<Case> cases = {
      {"fresh directory", [](const fs::path&) {}, {{"uploads", 0755}, {"config.json", 0644}}},
      {"new log directories and file",
       [](const fs::path& dir) { writeFile(dir / "config.json", kLoggingOn); },
       {{"logs", 0755}, {"logs/daily", 0755}, {"<log file>", 0644}, {"config.json", 0644}}},
      {"operator's modes",
       [](const fs::path& dir) {
         fs::create_directory(dir / "uploads");
         fs::permissions(dir / "uploads", fs::perms(0700));
         fs::create_directories(dir / "logs" / "daily");
         fs::permissions(dir / "logs" / "daily", fs::perms(0750));
         writeFile(dir / "config.json", kLoggingOn);
         fs::permissions(dir / "config.json", fs::perms(0600));
       },
       {{"uploads", 0700}, {"logs/daily", 0750}, {"config.json", 0600}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    const int port = freePort();
    std::optional<ServerProcess> server;
    {
      UmaskGuard strict(077);
      server.emplace(ServerProcess::Options{dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
    }
    ASSERT_TRUE(server->waitForOutput("Type 'help'")) << server->errors();
    for (const Expect& e : c.expected) {
      SCOPED_TRACE(e.path);
      fs::path p = dir / e.path;
      if (e.path == "<log file>") {
        const auto file = onlyFileIn(dir / "logs" / "daily");
        ASSERT_TRUE(file);
        p = *file;
      }
      EXPECT_EQ(modeOf(p), std::optional<mode_t>(e.mode));
    }
  }
}

TEST(FileModes, ConfigBehindASymbolicLinkIsWrittenThroughIt) {
  TempDir dir;
  fs::create_directory(dir / "shared");
  writeFile(dir / "shared" / "quill.json", R"({"fail2ban": {"threshold": 9}})");
  fs::permissions(dir / "shared" / "quill.json", fs::perms(0640));
  fs::create_symlink("shared/quill.json", dir / "config.json");

  const int port = freePort();
  ServerProcess server({dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  ASSERT_TRUE(server.waitForOutput("Type 'help'")) << server.errors();
  // Rewritten in normal form at start: through the link, into the file it names, with that file's bits.
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(fs::read_symlink(dir / "config.json"), "shared/quill.json");
  EXPECT_THAT(readFile(dir / "shared" / "quill.json"), HasSubstr("\"threshold\": 9,\n"));
  EXPECT_THAT(readFile(dir / "shared" / "quill.json"), HasSubstr("\"rate_limit\": {"));
  EXPECT_EQ(modeOf(dir / "shared" / "quill.json"), std::optional<mode_t>(0640));
  EXPECT_FALSE(fs::exists(dir / "shared" / "quill.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

}  // namespace
}  // namespace qs::testing
