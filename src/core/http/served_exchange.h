#pragma once
// What every protocol's exchange offers the shared layer beyond the handlers' interface.
#include "core/http/http.h"

namespace qs::http {

class ServedExchange : public Exchange {
 public:
  // Some of the answer has gone out: it can no longer be replaced by another.
  virtual bool responseStarted() const = 0;
  // The exchange cannot be completed: an answer cut short leaves its connection (or stream) unusable.
  virtual void abandon() = 0;
};

// Runs the handler. One that throws gets a 500 when nothing was sent yet; its exchange ends either way.
boost::asio::awaitable<void> runHandler(const Handler& handler, ServedExchange& exchange);

}  // namespace qs::http
