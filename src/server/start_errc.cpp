#include "server/start_errc.h"

namespace qs::server {

const char* errorCategoryName(StartErrc) { return "server.start"; }

std::string_view errorMessage(StartErrc e) {
  using enum StartErrc;
  if (e == NodeIdTooLong) return "QS_NODE_ID is longer than 64 characters";
  if (e == NodeIdCharacters) return "QS_NODE_ID may hold only letters, digits, '.' and '-'";
  if (e == SharedStoreWithAutomaticCertificates)
    return "QS_DATABASE_URL cannot be combined with automatic certificates: end TLS at the load balancer and set "
           "DOMAIN=none, or give certificate files";
  if (e == MetricsWithoutToken)
    return "QS_METRICS_ADDR names an address other than loopback: set QS_METRICS_TOKEN too, or listen on "
           "127.0.0.1";
  return "the server cannot start";
}

}  // namespace qs::server
