#pragma once
// The console on a Unix socket, for a server without a terminal (under systemd standard input is empty).
// One client at a time gets the same dispatcher, replies and prompt as standard input, and sees the event
// lines as they come; a second client is told so and closed.
#include <filesystem>
#include <memory>
#include <string>

#include "console/console.h"
#include "console/console_errors.h"
#include "core/result.h"

namespace qs::console {

class ConsoleSocket {
 public:
  enum class Existing {
    KeepLive,  // a socket another live server still accepts on is left alone (open fails)
    Replace,   // replaced even when live: the process being replaced by a self-upgrade is on its way out
  };

  // Creates the socket at path with mode 0600 and starts accepting. A socket file nobody accepts on (left
  // by a crash) is replaced; any other kind of file at path is left alone and open fails.
  static Result<std::unique_ptr<ConsoleSocket>> open(const std::filesystem::path& path, ConsoleServices services,
                                                     Existing existing = Existing::KeepLive);
  ~ConsoleSocket();  // stopServing()
  ConsoleSocket(const ConsoleSocket&) = delete;
  ConsoleSocket& operator=(const ConsoleSocket&) = delete;

  // Stops accepting, removes the socket file (unless another process has replaced it since), hands the
  // attached client what is still queued for it (waiting at most about two seconds) and closes it.
  // Idempotent; call it last at shutdown, after the final event lines.
  void stopServing();

  struct State;

 private:
  explicit ConsoleSocket(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qs::console
