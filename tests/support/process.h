#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qs::testing {

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program (found on PATH) to completion, with an optional standard input text. Always bounded by
// timeout: the program is killed when it runs longer.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// An unused TCP port for a server under test, kept for this process alone until it ends: each call gives another.
int freePort();

// The real server binary, started in its own working directory with the environment given, its standard
// output and error captured to files, and its standard input a pipe that the test writes to.
class ServerProcess {
 public:
  struct Options {
    std::filesystem::path workDir;
    std::map<std::string, std::string> env;  // added to a minimal environment (PATH, HOME, TZ)
    std::vector<std::string> args;
    bool keepStdinOpen = true;  // false: standard input is at its end from the start
    std::filesystem::path executable;  // empty: the built server; a copy for tests that replace it
  };
  explicit ServerProcess(Options options);
  ~ServerProcess();  // kills the process if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until standard output holds text (from offset 0); false on timeout or when the process ended.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the server answers HTTP on 127.0.0.1:port.
  bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string output() const;
  std::string errors() const;
  void writeStdin(const std::string& text);
  void closeStdin();
  void signal(int signo);
  // Waits for the process to end; its exit status, or nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  pid_t pid() const { return pid_; }

  static std::filesystem::path binary();

 private:
  Options options_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
  std::filesystem::path outPath_, errPath_;
};

}  // namespace qs::testing
