#include "http/served_exchange.h"

namespace qs::http {

boost::asio::awaitable<void> answerHandlerFailure(ServedExchange& exchange) {
  if (exchange.responseStarted()) {
    exchange.abandon();
    co_return;
  }
  // The body may be unread: the connection cannot carry another request.
  exchange.closeAfterResponse();
  co_await exchange.respond(textError(500, "Internal Server Error"));
}

}  // namespace qs::http
