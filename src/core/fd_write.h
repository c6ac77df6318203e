#pragma once
// Whole writes to a descriptor: write(2) and send(2) may take only part of a buffer, or be interrupted by a
// signal, and a caller that ignores either loses bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qs {

// Feeds data to write (which behaves as write(2): the bytes taken, or -1 with errno set) until all of it is
// taken. False with errno set when no more was taken (taking nothing counts as EIO).
template <class Write>
bool writeAllWith(Write&& write, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool writeAll(int fd, std::string_view data) {
  return writeAllWith([fd](const char* p, std::size_t n) { return ::write(fd, p, n); }, data);
}

// The same for a socket, without SIGPIPE when the peer has gone.
inline bool sendAll(int fd, std::string_view data) {
  return writeAllWith([fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); }, data);
}

}  // namespace qs
