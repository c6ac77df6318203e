#include "webapp/web_client.h"

#include <string>

#include "webapp/assets.h"

namespace qs::webapp {

namespace {

// No inline script or style, nothing from another host, and no framing of the page by anyone.
constexpr const char* kContentSecurityPolicy = "default-src 'self'; frame-ancestors 'none'";

const Asset* findAsset(std::string_view path) {
  for (const Asset& a : assets())
    if (a.path == path) return &a;
  return nullptr;
}

void setSecurityHeaders(http::Response& head) {
  head.set("Content-Security-Policy", kContentSecurityPolicy);
  head.set("Referrer-Policy", "no-referrer");
  head.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

boost::asio::awaitable<void> serveWebClient(http::Exchange& exchange) {
  const http::Request& request = exchange.request();
  const Asset* asset = findAsset(request.path.empty() ? "/" : std::string_view(request.path));
  if (!asset) {
    co_await http::notFound(exchange);
    co_return;
  }
  if (!co_await http::onlyGetOrHead(exchange)) co_return;
  http::Response head;
  head.set("Content-Type", std::string(asset->mediaType));
  head.set("Cache-Control", asset->immutable ? "public, max-age=31536000, immutable" : "no-cache");
  setSecurityHeaders(head);
  co_await exchange.respond(head, std::string_view(reinterpret_cast<const char*>(asset->bytes.data()),
                                                   asset->bytes.size()));
}

void addWebClientRoutes(http::Router& routes) {
  routes.add("/", serveWebClient);
  routes.addPrefix("/app/", serveWebClient);
}

}  // namespace qs::webapp
