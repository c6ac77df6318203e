#pragma once
// The browser client on "/" and under "/app/" (QS_WEB_CLIENT=on).
#include <boost/asio/awaitable.hpp>

#include "http/http.h"

namespace qs::webapp {

// Answers GET and HEAD of the client's files with their security headers: a strict Content-Security-Policy,
// no referrer, no sniffing; files whose address carries their hash are cached for a year, the page and the
// service worker are revalidated every time. Any other path gets the standard not-found answer.
boost::asio::awaitable<void> serveWebClient(http::Exchange& exchange);

// Routes "/" and "/app/..." to serveWebClient.
void addWebClientRoutes(http::Router& routes);

}  // namespace qs::webapp
