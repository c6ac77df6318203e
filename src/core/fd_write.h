#pragma once
// Whole writes to a descriptor: write(2) and send(2) may take only part of a buffer, or be interrupted by a
// signal, and a caller that ignores either loses bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qs {

// False with errno set when the descriptor took no more (a write of nothing counts as EIO).
inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The same for a socket, without SIGPIPE when the peer has gone.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qs
