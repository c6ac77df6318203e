#pragma once
// The listening servers of one process: each made with the options they all share, opened, and shut down
// together at the end.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "http/server.h"

namespace qs {
class EventLog;
}

namespace qs::server {

class ServerSet {
 public:
  // shared: the options of every server but its port and TLS; its handshake failure sink goes to TLS servers
  // only. afterUpgrade: binds wait for the ports of a process being replaced.
  ServerSet(boost::asio::io_context& io, http::ServerOptions shared, http::Handler handler, http::Admission admission,
            bool afterUpgrade);

  // A server on port, not yet listening; handler, when given, instead of the shared one. Lives until the
  // process ends.
  http::Server& add(const std::string& port, std::optional<http::TlsSettings> tls, http::Handler handler = {});
  // Opens server's socket; after a self-upgrade a port still held is retried for a while.
  Result<void> listen(http::Server& server) const;
  // Stops every server against one deadline; a server that misses it is logged as a WARN line.
  void shutdown(std::chrono::steady_clock::time_point deadline, EventLog& log);

 private:
  boost::asio::io_context& io_;
  http::ServerOptions shared_;
  http::Handler handler_;
  http::Admission admission_;
  bool afterUpgrade_;
  std::vector<std::unique_ptr<http::Server>> servers_;
};

}  // namespace qs::server
