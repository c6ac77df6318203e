#pragma once
// What the kernel knows about a server's TCP connections (/proc/net/tcp and tcp6), so tests can wait for
// the server to have read or closed a connection instead of sleeping a fixed time.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/raw_connection.h"

namespace qs::testing {

struct ServerSideSocket {
  std::uint16_t peerPort = 0;
  int state = 0;              // the kernel's TCP state number (1 established, 8 close-wait, ...)
  std::uint32_t unread = 0;   // bytes received that the server has not read yet
  std::uint32_t unacknowledged = 0;  // bytes the server has written that its peer has not acknowledged yet
};

// The connections whose local port is port and whose peer is the IPv4 address peer (also as an IPv4-mapped
// IPv6 peer), in every state but listening.
inline std::vector<ServerSideSocket> serverSideSockets(int port, const std::string& peer) {
  in_addr peerAddr{};
  ::inet_pton(AF_INET, peer.c_str(), &peerAddr);
  char peerHex[9];
  std::snprintf(peerHex, sizeof peerHex, "%08X", peerAddr.s_addr);  // the kernel's byte order, as printed
  std::vector<ServerSideSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto localColon = local.find(':'), remoteColon = remote.find(':'), queueColon = queues.find(':');
      if (localColon == std::string::npos || remoteColon == std::string::npos || queueColon == std::string::npos)
        continue;
      if (std::stoi(local.substr(localColon + 1), nullptr, 16) != port) continue;
      const std::string remoteAddr = remote.substr(0, remoteColon);
      const bool mapped = remoteAddr.size() == 32 && remoteAddr.starts_with("0000000000000000FFFF0000");
      if (remoteAddr.size() == 8 ? remoteAddr != peerHex : !(mapped && remoteAddr.ends_with(peerHex))) continue;
      const int st = std::stoi(state, nullptr, 16);
      if (st == 0x0A) continue;  // listening
      out.push_back({static_cast<std::uint16_t>(std::stoi(remote.substr(remoteColon + 1), nullptr, 16)), st,
                     static_cast<std::uint32_t>(std::stoul(queues.substr(queueColon + 1), nullptr, 16)),
                     static_cast<std::uint32_t>(std::stoul(queues.substr(0, queueColon), nullptr, 16))});
    }
  }
  return out;
}

// The most the kernel grows a socket's send buffer to (the last figure of net.ipv4.tcp_wmem): what a sender
// that sets no size of its own can have in flight towards a reader that takes nothing.
inline std::size_t largestSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 0;
  if (in >> least >> initial >> most) return most;
  return std::size_t{64} << 20;  // far above any usual limit
}

// The kernel's tables are cheap to read: the waits below look at them often.
constexpr std::chrono::milliseconds kSocketPollStep{5};

// Polls until the server's side of connection c has read everything c sent so far (the server has taken
// the connection and is working on it); false on timeout.
inline bool waitUntilServerHasRead(int port, const RawConnection& c, const std::string& from = "127.0.0.1",
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return eventually(
      [&] {
        for (const ServerSideSocket& s : serverSideSockets(port, from))
          if (s.peerPort == c.localPort() && s.state == 1 && s.unread == 0) return true;
        return false;
      },
      timeout, kSocketPollStep);
}

// Polls until the server has closed its end of the connection from `from`, port peerPort, on port; false on
// timeout.
inline bool waitUntilServerClosed(int port, int peerPort, const std::string& from = "127.0.0.1",
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return eventually(
      [&] {
        for (const ServerSideSocket& s : serverSideSockets(port, from))
          if (s.peerPort == peerPort && (s.state == 1 || s.state == 8)) return false;  // established, close-wait
        return true;
      },
      timeout, kSocketPollStep);
}

// Polls until the server has closed its end of every connection from `from` on port; false on timeout.
inline bool waitUntilServerClosedAll(int port, const std::string& from,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return eventually(
      [&] {
        for (const ServerSideSocket& s : serverSideSockets(port, from))
          if (s.state == 1 || s.state == 3 || s.state == 8) return false;  // established, SYN received, close-wait
        return true;
      },
      timeout, kSocketPollStep);
}

}  // namespace qs::testing
