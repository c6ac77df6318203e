#include "server/server_set.h"

#include "core/event_log.h"
#include "update/update.h"

namespace qs::server {

ServerSet::ServerSet(boost::asio::io_context& io, http::ServerOptions shared, http::Handler handler,
                     http::Admission admission, bool afterUpgrade)
    : io_(io),
      shared_(std::move(shared)),
      handler_(std::move(handler)),
      admission_(std::move(admission)),
      afterUpgrade_(afterUpgrade) {}

http::Server& ServerSet::add(const std::string& port, std::optional<http::TlsSettings> tls, http::Handler handler) {
  http::ServerOptions options = shared_;
  options.port = port;
  options.tls = std::move(tls);
  if (!options.tls) options.onHandshakeFailure = nullptr;
  servers_.push_back(std::make_unique<http::Server>(io_, options, handler ? handler : handler_, admission_));
  return *servers_.back();
}

Result<void> ServerSet::listen(http::Server& server) const {
  if (!afterUpgrade_) return server.listen();
  return update::listenAfterUpgrade([&server] { return server.listen(); });
}

void ServerSet::shutdown(std::chrono::steady_clock::time_point deadline, EventLog& log) {
  for (auto& server : servers_) {
    if (auto done = server->stop(deadline); !done)
      log.logf("WARN", "Error while shutting down server listener: %s", done.error().message().c_str());
  }
}

}  // namespace qs::server
