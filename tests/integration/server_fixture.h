#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qs::testing {

// n bytes of every value, the same for the same seed.
inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A figure in kB from a process's status file ("VmRSS", "VmHWM"); -1 when it is not there.
inline long statusKb(int pid, const std::string& field) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

// The names of the files in the uploads directory of a server's working directory.
inline std::vector<std::string> uploadFiles(const TempDir& workDir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(workDir / "uploads")) names.push_back(e.path().filename());
  return names;
}

// A real server process in plain HTTP mode on a free loopback port, in a fresh working directory.
struct PlainServer {
  explicit PlainServer(std::map<std::string, std::string> extraEnv = {}, bool keepStdinOpen = true) {
    port = freePort();
    std::map<std::string, std::string> env{{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}};
    for (auto& [k, v] : extraEnv) env[k] = v;
    process = std::make_unique<ServerProcess>(ServerProcess::Options{dir.path(), env, {}, keepStdinOpen, {}});
  }
  bool ready() { return process->waitForOutput("Type 'help' or 'commands'") && process->waitForPort(port); }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
  }
  // curl with the given arguments; returns headers and body as curl prints them with -i.
  CommandResult curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  }
  std::string body(const std::string& pathAndQuery) const { return curl({url(pathAndQuery)}).out; }
  int status(std::vector<std::string> args) const {
    std::vector<std::string> argv{"-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::stoi("0" + curl(argv).out);
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<ServerProcess> process;
};

}  // namespace qs::testing
