#pragma once
// What the kernel still holds of what a TCP socket was given to send. Kept apart from Asio's headers: the
// kernel's own TCP header, which has the counter of acknowledged bytes, cannot be included beside the C
// library's one that Asio brings in.
#include <cstdint>
#include <system_error>

namespace qs::http {

struct SendQueue {
  std::uint64_t unacknowledged = 0;  // given to the socket, not yet acknowledged by the peer (sent or not)
  std::uint64_t acknowledged = 0;    // acknowledged by the peer since the connection began
  bool closed = false;               // the connection is gone (reset, or given up on by the kernel)
  std::error_code error;             // why it is gone, when the socket says so
};

// The socket's queue now; an error when the socket cannot be asked (not a TCP socket, closed descriptor).
std::error_code readSendQueue(int fd, SendQueue& out);

}  // namespace qs::http
