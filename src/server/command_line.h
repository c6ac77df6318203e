#pragma once
// The program's options. Without options the server starts in the working directory; the others print
// something or attach to a running server and never touch the working directory's files.
#include <span>
#include <string>
#include <string_view>

namespace qs::server {

enum class Mode {
  Serve,    // no options
  Help,     // --help, -h
  Version,  // --version
  Console,  // --console
  Invalid,  // anything else: the usage goes to standard error, exit status 2
};

struct CommandLine {
  Mode mode = Mode::Serve;
  std::string problem;  // why the arguments are invalid
};

// The arguments after the program name.
CommandLine parseCommandLine(std::span<const std::string_view> arguments);

// What the program does, its options, environment variables and files, in short.
std::string usageText();

// The whole program: parses argv and serves, prints, or attaches. Returns the exit status.
int runMain(int argc, char** argv);

}  // namespace qs::server
