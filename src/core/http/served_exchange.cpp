#include "core/http/served_exchange.h"

namespace qs::http {

boost::asio::awaitable<void> runHandler(const Handler& handler, ServedExchange& exchange) {
  bool failed = false;
  try {
    co_await handler(exchange);
  } catch (...) {
    failed = true;  // no co_await inside a handler block
  }
  if (!failed) co_return;
  if (exchange.responseStarted()) {
    exchange.abandon();
    co_return;
  }
  // The body may be unread: the connection cannot carry another request.
  exchange.closeAfterResponse();
  co_await exchange.respond(textError(500, "Internal Server Error"));
}

}  // namespace qs::http
