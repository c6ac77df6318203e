#pragma once
// The server's private side, shared by the listener, the TLS step and the protocol sessions.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/server.h"
#include "http/worker_placement.h"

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
  WorkerPlacement placement;   // accept loop only
  std::vector<unsigned> loads;  // accept loop only: the workers' loads as a placement reads them
  std::atomic<std::size_t> liveConnections{0};
  // Tells the program once the server has stayed without connections for a while (io's thread only).
  std::optional<asio::steady_timer> idleTimer;
  // The progress rule of every exchange's waits on its client.
  ProgressRule progress() const { return ProgressRule{opts.progressTimeout, opts.progressMinBytes}; }

  asio::awaitable<void> acceptConnections();
  // Admits one accepted descriptor, places it on a worker and starts its connection there.
  void admit(int fd, const asio::ip::tcp& protocol, const asio::ip::tcp::endpoint& peer);
  // One accepted connection, from admission to close, on its worker's thread.
  asio::awaitable<void> connection(asio::ip::tcp::socket socket, ConnectionTicket ticket, ClientShare share,
                                   std::string remote, std::string host, Worker& worker);
  void closeConnections(bool idleOnly);
  // After the last connection closed: calls opts.onIdle if none has come when the pause is over.
  void watchIdle();
  // What a catch-all at a task or handler boundary caught: one line "<what>: <the exception's text>" (or
  // "unknown exception"), on the event log with the ERROR tag. Thread-safe; never throws.
  void reportCaught(std::string_view what, std::exception_ptr caught) noexcept;
};

}  // namespace qs::http
