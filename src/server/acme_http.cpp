#include "server/acme_http.h"

#include <string_view>

#include "acme/certificate_manager.h"

namespace qs::server {

namespace {
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
}  // namespace

boost::asio::awaitable<void> httpsRedirectFallback(http::Exchange& exchange, const http::Router& routes) {
  const http::Request& request = exchange.request();
  const std::string* host = request.header("Host");
  // Without a Host header there is no address to send the client to; it gets what any other unknown path gets.
  if ((request.path.empty() || request.path == "/") && host && !host->empty()) {
    http::Response head;
    head.status = 301;
    head.set("Location", "https://" + *host + request.target);
    co_await exchange.respond(head, {});
    co_return;
  }
  co_await routes(exchange);
}

boost::asio::awaitable<void> acmeChallengeHandler(http::Exchange& exchange, const acme::CertificateManager& manager,
                                                  const http::Router& routes) {
  const http::Request& request = exchange.request();
  if (request.path.starts_with(kChallengePrefix)) {
    const std::string* host = request.header("Host");
    if (auto answer = manager.http01Answer(host ? *host : std::string_view{},
                                           std::string_view(request.path).substr(kChallengePrefix.size()))) {
      http::Response head;
      head.set("Content-Type", "text/plain");
      co_await exchange.respond(head, *answer);
      co_return;
    }
  }
  co_await httpsRedirectFallback(exchange, routes);
}

}  // namespace qs::server
