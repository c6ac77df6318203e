#pragma once
// The automatic mode's plain HTTP port: ACME http-01 answers, a redirect of the bare address to HTTPS, and the
// route table for everything else.
#include <boost/asio/awaitable.hpp>

#include "http/http.h"

namespace qs::acme {
class CertificateManager;
}  // namespace qs::acme

namespace qs::server {

// "/" or an empty path: 301 to "https://" + the Host header as received + the target as sent. Any other path:
// the route table.
boost::asio::awaitable<void> httpsRedirectFallback(http::Exchange& exchange, const http::Router& routes);

// Requests under "/.well-known/acme-challenge/" that name a published token for the domain get its key
// authorization; everything else goes to httpsRedirectFallback.
boost::asio::awaitable<void> acmeChallengeHandler(http::Exchange& exchange, const acme::CertificateManager& manager,
                                                  const http::Router& routes);

}  // namespace qs::server
