// quillsparrow: sends a file through a quillSparrow server encrypted end to end, and receives one by its link.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/commands.h"
#include "client/exit_status.h"
#include "client/send_state.h"
#include "core/version.h"
#include "ece/ece_errors.h"

namespace {

using namespace qs::client;

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) { stopRequested = true; }

const char* kUsage =
    "Usage:\n"
    "  quillsparrow send FILE [--server URL] [--cacert FILE] [--limit-rate N]\n"
    "  quillsparrow receive LINK [-o DIR] [--force] [--cacert FILE] [--limit-rate N]\n"
    "  quillsparrow --help | --version\n"
    "\n"
    "Sends a file through a quillSparrow server, encrypted end to end: the server stores only ciphertext and\n"
    "never sees the key, which travels in the link's fragment (after \"#\").\n"
    "\n"
    "  send FILE        encrypts FILE as it reads it, uploads it (resuming after a broken connection, a server\n"
    "                   restart, or a restart of this command for the same unchanged file) and prints the link.\n"
    "  receive LINK     shows the file's name and size, downloads it (resuming after a broken connection),\n"
    "                   decrypts it and writes it under its name into DIR. A link works once.\n"
    "\n"
    "Options:\n"
    "  --server URL     the server to send through (default $QUILLSPARROW_SERVER, else http://localhost:8080/)\n"
    "  -o, --output DIR the directory to write the received file into (default: the current directory)\n"
    "  --force          replace an existing file of the same name\n"
    "  --cacert FILE    trust the certificates in FILE instead of the system's\n"
    "  --limit-rate N   move at most N bytes per second (a suffix K, M or G multiplies by 1024s)\n"
    "  --retries N      attempts in a row without progress before giving up (default 12, about a minute)\n"
    "  --chunk-size N   bytes per upload request (default 256M)\n"
    "\n"
    "Progress is shown on standard error when it is a terminal. The state of unfinished sends is kept in\n"
    "$XDG_STATE_HOME/quillsparrow (else ~/.local/state/quillsparrow).\n"
    "\n"
    "Exit status: 0 done; 1 internal failure; 2 usage or malformed link; 3 network or server failure;\n"
    "4 link used or expired; 5 payload damaged or not for this link; 6 local file problem (unreadable,\n"
    "exists already, cannot be written, or an unusable name); 130 interrupted.\n";

// "500000", "64K", "8M", "1G".
std::optional<std::uint64_t> parseRate(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value == 0) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (unit.empty()) return value;
  if (unit == "K" || unit == "k") return value << 10;
  if (unit == "M" || unit == "m") return value << 20;
  if (unit == "G" || unit == "g") return value << 30;
  return std::nullopt;
}

int usageError(const std::string& why) {
  std::cerr << "quillsparrow: " << why << "\n\n" << kUsage;
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return kExitOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "quillsparrow " << qs::serverVersion << " (transfer format v1)\n";
    return kExitOk;
  }
  if (args.empty()) return usageError("no command");

  const std::string command = args[0];
  std::vector<std::string> positional;
  std::string server, caBundle, dir = ".";
  bool force = false;
  std::uint64_t limitRate = 0;
  std::uint64_t chunk = 0;
  int retries = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "--server" && command == "send") {
      if (!value(server)) return usageError("--server needs a URL");
    } else if ((a == "-o" || a == "--output") && command == "receive") {
      if (!value(dir)) return usageError(a + " needs a directory");
    } else if (a == "--force" && command == "receive") {
      force = true;
    } else if (a == "--cacert") {
      if (!value(caBundle)) return usageError("--cacert needs a file");
    } else if (a == "--chunk-size" && command == "send") {
      std::string text;
      if (!value(text)) return usageError("--chunk-size needs a number");
      auto size = parseRate(text);
      if (!size) return usageError("--chunk-size wants a number of bytes, not \"" + text + "\"");
      chunk = *size;
    } else if (a == "--retries") {
      std::string text;
      if (!value(text)) return usageError("--retries needs a number");
      int n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 1000)
        return usageError("--retries wants a number from 1 to 1000, not \"" + text + "\"");
      retries = n;
    } else if (a == "--limit-rate") {
      std::string text;
      if (!value(text)) return usageError("--limit-rate needs a number");
      auto rate = parseRate(text);
      if (!rate) return usageError("--limit-rate wants a number of bytes per second, not \"" + text + "\"");
      limitRate = *rate;
    } else if (a.starts_with("-") && a != "-") {
      return usageError("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if ((command != "send" && command != "receive") || positional.size() != 1)
    return usageError(command == "send" ? "send takes one FILE" : command == "receive" ? "receive takes one LINK"
                                                                                       : "unknown command " + command);

  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  CommonOptions common;
  common.caBundle = caBundle;
  common.progress = ::isatty(STDERR_FILENO) == 1;
  common.stop = &stopRequested;
  common.limitRate = limitRate;
  if (retries > 0) common.retry.attempts = retries;

  qs::Error failure;
  if (command == "send") {
    if (server.empty()) {
      const char* env = std::getenv("QUILLSPARROW_SERVER");
      server = env != nullptr && env[0] != '\0' ? env : "http://localhost:8080/";
    }
    auto base = serverBase(server);
    if (!base) return usageError(base.error().message());
    SendOptions options;
    options.file = positional[0];
    options.server = *base;
    options.stateDir = stateDirectory();
    if (chunk > 0) options.chunk = chunk;
    options.common = common;
    auto link = sendFile(options);
    if (link) {
      std::cout << *link << std::endl;
      return kExitOk;
    }
    failure = link.error();
  } else {
    ReceiveOptions options;
    options.link = positional[0];
    options.dir = dir;
    options.force = force;
    options.common = common;
    auto written = receiveLink(options, std::cout);
    if (written) {
      std::cout << "Saved " << written->string() << std::endl;
      return kExitOk;
    }
    failure = written.error();
  }
  if (stopRequested) {
    std::cerr << "quillsparrow: interrupted\n";
    return kExitInterrupted;
  }
  std::cerr << "quillsparrow: " << failure.message() << "\n";
  return exitStatusFor(failure.code);
}
