#pragma once
// What every protocol's exchange offers the shared layer beyond the handlers' interface, and the one rule for a
// handler that fails.
#include "http/http.h"

namespace qs::http {

class ServedExchange : public Exchange {
 public:
  // Some of the answer has gone out: it can no longer be replaced by another.
  virtual bool responseStarted() const = 0;
  // The exchange cannot be completed: an answer cut short leaves its connection (or stream) unusable.
  virtual void abandon() = 0;
};

// After the exchange's handler threw: a 500 when nothing was sent yet; the exchange ends either way. Each
// session catches around its handler itself, so a request that goes well costs no extra coroutine.
boost::asio::awaitable<void> answerHandlerFailure(ServedExchange& exchange);

}  // namespace qs::http
