#include "transfer/version_endpoint.h"

#include "core/json_text.h"
#include "core/version.h"

namespace qs::transfer {

std::string versionDocument() {
  return std::string("{\"name\":") + jsonQuote(kServerName) + ",\"release_date\":" + jsonQuote(releaseDate) +
         ",\"version\":" + jsonQuote(serverVersion) + "}\n";
}

boost::asio::awaitable<void> versionHandler(http::Exchange& exchange) {
  static const std::string body = versionDocument();
  static const http::Response head = [] {
    http::Response r;
    r.set("Content-Type", "application/json; charset=utf-8");
    r.set("Access-Control-Allow-Origin", "*");
    return r;
  }();
  co_await exchange.respond(head, body);
}

}  // namespace qs::transfer
