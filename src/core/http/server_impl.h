#pragma once
// The server's private side, shared by the listener, the TLS step and the protocol sessions.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/connection.h"
#include "core/http/server.h"

namespace qs::http {

class TlsContext;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, ServerOptions options, Handler handler, Admission admission);
  ~Impl();

  asio::io_context& io;
  ServerOptions opts;
  Handler handler;
  Admission admission;
  std::unique_ptr<TlsContext> tls;  // null: plain HTTP
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t nextWorker = 0;  // accept loop only
  // How many workers, from the first, take new connections, and when their loads were last looked at (accept
  // loop only).
  std::size_t workersInUse = 0;
  steady::time_point placedAt;
  std::atomic<std::size_t> liveConnections{0};
  // Tells the program once the server has stayed without connections for a while (io's thread only).
  std::optional<asio::steady_timer> idleTimer;

  asio::awaitable<void> acceptLoop();
  // The worker the next accepted connection goes to: the next of the workers in use, a set sized by their loads
  // once per sweep interval.
  Worker& nextPlace();
  // Admits one accepted socket and starts its connection on the worker it was accepted for.
  void admit(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& peer, Worker& worker);
  // One accepted connection, from admission to close, on its worker's thread.
  asio::awaitable<void> connection(asio::ip::tcp::socket socket, ConnectionTicket ticket, std::string remote,
                                   std::string host, Worker& worker);
  void closeConnections(bool idleOnly);
  // After the last connection closed: calls opts.onIdle if none has come when the pause is over.
  void watchIdle();
};

}  // namespace qs::http
