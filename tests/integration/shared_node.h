#pragma once
// A node of several that share one database and one upload directory: the real server in a process of its own.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qs::testing {

// A server process of its own working directory whose "uploads" is the directory all nodes share.
struct Node {
  Node(const std::string& databaseUrl, const std::filesystem::path& sharedUploads, const std::string& nodeId,
       const std::function<void(const std::filesystem::path&)>& prepare = {},
       const std::map<std::string, std::string>& extra = {}) {
    std::filesystem::create_symlink(sharedUploads, dir / "uploads");
    // Every request of a test comes from one address: room for more than the default two uploads a minute.
    writeFile(dir / "config.json", R"({"rate_limit": {"max_requests": 100, "window_seconds": 60}})");
    if (prepare) prepare(dir.path());
    port = freePort();
    std::map<std::string, std::string> env{{"DOMAIN", "off"},
                                           {"HTTP_PORT", std::to_string(port)},
                                           {"QS_DATABASE_URL", databaseUrl},
                                           {"QS_NODE_ID", nodeId}};
    env.insert(extra.begin(), extra.end());
    process = std::make_unique<ServerProcess>(ServerProcess::Options{dir.path(), env, {}, true, {}});
  }
  bool ready() { return process->waitForOutput("Type 'help' or 'commands'") && process->waitForPort(port); }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
  }
  // The status and the body.
  std::pair<int, std::string> request(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = runCommand(argv).out;
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
  }
  std::pair<int, std::string> upload(const std::string& token, const std::filesystem::path& payload) const {
    return uploadTo(url("/upload"), token, payload);
  }
  std::pair<int, std::string> download(const std::string& token, bool preview = false) const {
    return request({url("/download?token=" + token + (preview ? "&preview=1" : ""))});
  }
  std::pair<int, std::string> uploadTo(const std::string& target, const std::string& token,
                                       const std::filesystem::path& payload) const {
    return request({"-F", "token=" + token, "-F", "myFile=@" + payload.string(), target});
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<ServerProcess> process;
};

// How often what stands in text (a node's log).
inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace qs::testing
