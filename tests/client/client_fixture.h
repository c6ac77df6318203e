#pragma once
// The command-line client against the real server: runs of the quillsparrow binary, and payloads made by the
// format library and stored through the form upload, for the cases no honest sender produces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../integration/server_fixture.h"
#include "ece/ece_test_support.h"
#include "ece/keys.h"
#include "ece/link.h"

namespace qs::testing {

inline std::string clientBinary() { return QS_CLIENT_BINARY; }

inline std::string sha256Of(const std::filesystem::path& p) {
  const std::string out = runCommand({"sha256sum", p.string()}).out;
  return out.substr(0, out.find(' '));
}

inline std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct ClientServer : PlainServer {
  // Started again with an upload rate limit that a test's dozen uploads cannot reach.
  ClientServer() {
    EXPECT_TRUE(ready());
    process.reset();
    writeFile(dir / "config.json", R"({"rate_limit": {"max_requests": 1000, "window_seconds": 60}})");
    restart();
  }
  void restart() {
    process = std::make_unique<ServerProcess>(
        ServerProcess::Options{dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
    EXPECT_TRUE(ready());
  }
  std::string base() const { return url("/"); }

  // The client run to its end with HOME in the server's directory (so its state lives there).
  CommandResult client(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    std::vector<std::string> argv{"env", "HOME=" + dir.path().string(), "XDG_STATE_HOME=", clientBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, {}, timeout);
  }
  CommandResult send(const std::filesystem::path& file) { return client({"send", file.string(), "--server", base()}); }
  CommandResult receive(const std::string& link, const std::filesystem::path& out, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"receive", link, "-o", out.string()};
    args.insert(args.end(), more.begin(), more.end());
    return client(args);
  }

  // A payload stored under the token of secret, through the form upload; the link to it.
  std::string store(const ece::Secret& secret, const ece::testing::Bytes& payload) {
    const std::filesystem::path file = dir / "crafted.enc";
    writeFile(file, std::string(payload.begin(), payload.end()));
    const std::string token = ece::transferToken(secret).value();
    EXPECT_EQ(status({"-F", "token=" + token, "-F", "myFile=@" + file.string(), url("/upload")}), 200);
    std::filesystem::remove(file);
    return ece::formatLink(base(), secret);
  }
};

// The link line of a send's output.
inline std::string linkOf(const CommandResult& r) {
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.substr(out.rfind('\n') + 1);
}

}  // namespace qs::testing
