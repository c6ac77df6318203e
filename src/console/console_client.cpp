#include "console/console_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/event_log.h"
#include "core/fd_write.h"
#include "core/result.h"

namespace qs::console {

namespace {

void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }


std::string hintFor(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
      return " (is the server running with this working directory?)";
    case EACCES:
    case EPERM:
      return " (the socket belongs to the server's user: run this as that user or as root)";
    default:
      return {};
  }
}

}  // namespace

int runConsoleClient(const std::filesystem::path& path) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string shown = path.is_absolute() ? path.string() : "./" + path.string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) {
    writeStderr("quillsparrow-server: socket path too long: " + shown + "\n");
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    writeStderr("quillsparrow-server: cannot attach to the console at " + shown + ": " +
                errnoText(err) + hintFor(err) + "\n");
    return 1;
  }
  if (::isatty(STDIN_FILENO))
    writeStderr("Attached to the server's console. Ctrl-D detaches; 'exit' stops the server.\n");

  // Only as much of the start as it takes to recognise the busy notice.
  std::string head;
  bool inputOpen = true;
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the server ended the session (or went away)
      const std::string_view got(buf, static_cast<std::size_t>(n));
      if (head.size() <= kConsoleBusyText.size())
        head.append(got.substr(0, kConsoleBusyText.size() + 1 - head.size()));
      writeStdout(got);
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && sendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) continue;
      // End of input (Ctrl-D): detach. The server finishes what it is doing, sends the rest and closes.
      inputOpen = false;
      ::shutdown(fd, SHUT_WR);
    }
  }
  ::close(fd);
  if (::isatty(STDOUT_FILENO) && head != kConsoleBusyText) writeStdout("\n");
  return head == kConsoleBusyText ? 1 : 0;
}

}  // namespace qs::console
