#pragma once
// Reads of a request head on a plain socket without the read that can only find the socket empty: after an
// answer, a keep-alive connection's wait for its next request relies on epoll alone (read_readiness.h says why
// and how). The TLS socket (tls_socket.h) is the only other user of the reactor's read flag.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection.h"

namespace qs::http {

struct HeadRead {
  std::size_t bytes = 0;
  boost::system::error_code ec;
  bool emptied = false;  // the read left the socket's receive queue empty
};

class PlainHeadReader {
 public:
  PlainHeadReader(asio::ip::tcp::socket& socket, ConnectionControl& control) : socket_(socket), control_(control) {}
  // The next piece of a head; a wait that the sweep finds data for is taken up again.
  asio::awaitable<HeadRead> read(asio::mutable_buffer space, const ExchangeDeadlines& exchange);
  // The head just parsed came from reads that emptied the socket, and its client sends nothing before the
  // answer: the wait for its next request may rely on epoll. Call it before anything else can wait.
  void drained();

 private:
  asio::ip::tcp::socket& socket_;
  ConnectionControl& control_;
  bool forceRead_ = false;  // the sweep found input for a wait that trusted epoll alone
};

}  // namespace qs::http
