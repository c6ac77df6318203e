#include "server/metrics_listener.h"

#include <atomic>

#include "metrics/access.h"
#include "metrics/exposition.h"

namespace qs::server {
using boost::asio::awaitable;

http::Handler metricsHandler(const metrics::Registry& registry, std::string token,
                             transfer::BlockingRunner runBlocking) {
  return [&registry, token = std::move(token), runBlocking = std::move(runBlocking)](
             http::Exchange& ex) -> awaitable<void> {
    const http::Request& req = ex.request();
    if (req.path != "/metrics") {
      co_await http::notFound(ex);
      co_return;
    }
    if (!co_await http::onlyGetOrHead(ex)) co_return;
    if (!token.empty()) {
      const std::string* authorization = req.header("Authorization");
      if (!authorization || !metrics::bearerMatches(*authorization, token)) {
        http::TextAnswer refusal = http::textError(401, "Unauthorized.");
        refusal.head.set("WWW-Authenticate", "Bearer realm=\"metrics\"");
        co_await ex.respond(refusal);
        co_return;
      }
    }
    std::string text;
    std::function<void()> render = [&] { text = registry.render(); };
    if (runBlocking) co_await runBlocking(std::move(render));
    else render();
    http::Response head;
    head.set("Content-Type", std::string(metrics::kContentType));
    head.set("Cache-Control", "no-store");
    co_await ex.respond(head, text);
  };
}

std::unique_ptr<http::Server> makeMetricsServer(boost::asio::io_context& io, const MetricsSettings& settings,
                                                std::vector<boost::asio::io_context*> workers, http::Handler handler) {
  http::ServerOptions options;
  options.host = settings.host;
  options.port = settings.port;
  options.workers = std::move(workers);
  // A scrape is a small request and an answer of some kilobytes: a client slower than this is not a scraper.
  options.headerTimeout = std::chrono::seconds(5);
  options.readTimeout = std::chrono::seconds(5);
  options.writeTimeout = std::chrono::seconds(30);
  options.idleTimeout = std::chrono::seconds(60);  // Prometheus keeps its connection between scrapes
  options.maxHeaderBytes = 16 * 1024;
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  http::Admission admission = [open](const std::string&) -> std::optional<http::ConnectionTicket> {
    if (open->fetch_add(1) >= kMetricsConnections) {
      open->fetch_sub(1);
      return std::nullopt;
    }
    return http::ConnectionTicket([open] { open->fetch_sub(1); });
  };
  return std::make_unique<http::Server>(io, std::move(options), std::move(handler), std::move(admission));
}

}  // namespace qs::server
