#pragma once
// The Prometheus endpoint: plain HTTP on an address of its own, "/metrics" only. It never shares a port with
// the transfers, so it is not exposed with them by accident, and it sits outside their connection guard and
// bans: its clients are the operator's scrapers.
#include <memory>

#include "http/server.h"
#include "metrics/metrics.h"
#include "server/startup_plan.h"
#include "transfer/endpoints.h"

namespace qs::server {

// Connections the listener keeps open at once; more are closed unread. A scraper needs one.
inline constexpr std::size_t kMetricsConnections = 8;

// The endpoint's handler: 404 for any path but "/metrics", 405 for a method but GET or HEAD, 401 without the
// bearer token when one is set, else the registry's text, rendered through runBlocking so that the gauges'
// reads never hold a connection thread.
http::Handler metricsHandler(const metrics::Registry& registry, std::string token, transfer::BlockingRunner runBlocking);

// The listener for settings, on the given worker contexts, with short deadlines of its own and at most
// kMetricsConnections connections. Not yet listening.
std::unique_ptr<http::Server> makeMetricsServer(boost::asio::io_context& io, const MetricsSettings& settings,
                                                std::vector<boost::asio::io_context*> workers, http::Handler handler);

}  // namespace qs::server
