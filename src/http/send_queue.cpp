#include "http/send_queue.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace qs::http {

namespace {
constexpr std::uint8_t kTcpClose = 7;  // the kernel's TCP_CLOSE, which its user headers do not export
}  // namespace

std::error_code readSendQueue(int fd, SendQueue& out) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return {errno, std::system_category()};
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {errno, std::system_category()};
  out.unacknowledged = queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
  out.acknowledged = info.tcpi_bytes_acked;
  // A reset closes the socket with what was not acknowledged still counted in its queue.
  out.closed = info.tcpi_state == kTcpClose;
  out.error = {};
  if (out.closed) {
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0)
      out.error = {pending, std::system_category()};
    else
      out.error = std::make_error_code(std::errc::connection_reset);
  }
  return {};
}

}  // namespace qs::http
