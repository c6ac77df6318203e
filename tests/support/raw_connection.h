#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/fd_write.h"

namespace qs::testing {

// A raw TCP client, optionally from another loopback address (all of 127.0.0.0/8 is local), for the tests
// that work below HTTP and TLS. A receive buffer size, when given, is set before connecting, so the kernel
// never grows it: a reader that stops holds up the sender after that many bytes, whatever the machine's limits.
class RawConnection {
 public:
  struct Reading {
    std::string data;
    bool closed = false;  // the peer closed or reset the connection
  };

  explicit RawConnection(int port, const std::string& from = "127.0.0.1", int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
      throw std::runtime_error("SO_RCVBUF failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind failed");
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  RawConnection(RawConnection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawConnection& operator=(RawConnection&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~RawConnection() { close(); }

  void send(std::string_view bytes) {
    if (fd_ >= 0) qs::sendAll(fd_, bytes);  // stops at the first failure
  }

  // Reads until the peer closes, until the data holds `until` (when given), or until the timeout.
  Reading read(std::chrono::milliseconds timeout, const std::string& until = {}) {
    Reading r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (fd_ >= 0) {
      if (!until.empty() && r.data.find(until) != std::string::npos) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        r.closed = true;
        break;
      }
      r.data.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }

  // One socket read of what has arrived, waiting up to the timeout for something to: a caller that stops
  // once it has what it wants takes no more than that from the socket.
  Reading readSome(std::chrono::milliseconds timeout) {
    Reading r;
    if (fd_ < 0) return r;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return r;
    char buf[16384];
    ssize_t n = 0;
    do n = ::recv(fd_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      r.closed = true;
    } else {
      r.data.assign(buf, static_cast<std::size_t>(n));
    }
    return r;
  }

  // Takes at most max bytes of what has arrived, waiting up to the timeout for some; 0 when the peer closed or
  // nothing came.
  std::size_t take(std::size_t max, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    std::string buf(max, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), max, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // The client's own port, as the server sees it.
  int localPort() const {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return 0;
    return ntohs(self.sin_port);
  }

  // Sends a FIN but keeps reading.
  void finishSending() { ::shutdown(fd_, SHUT_WR); }

  // Closes with an RST instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace qs::testing
