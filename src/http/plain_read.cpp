#include "http/plain_read.h"

#include <boost/asio/deferred.hpp>
#include <utility>

#include "http/read_readiness.h"

namespace qs::http {

namespace {
// Asio resumes the waiting coroutine directly, without the extra coroutine frame per operation that
// use_awaitable adds.
constexpr auto deferTuple = asio::as_tuple(asio::deferred);
}  // namespace

asio::awaitable<HeadRead> PlainHeadReader::read(asio::mutable_buffer space, const ExchangeDeadlines& exchange) {
  HeadRead r;
  if constexpr (!readiness::kAvailable) {
    auto [ec, n] = co_await socket_.async_read_some(space, deferTuple);
    r.ec = ec;
    r.bytes = n;
    r.emptied = n < space.size();
    co_return r;
  }
  for (;;) {
    // A read that can succeed at once is made here rather than by Asio, whose attempt would complete through
    // the scheduler: an epoll event handled meanwhile would make emptying the hint below unsafe.
    bool sawEmpty = false;
    if (std::exchange(forceRead_, false) || readiness::mayHaveData(socket_)) {
      r.bytes = socket_.read_some(space, r.ec);
      sawEmpty = r.ec == asio::error::would_block;  // try_again is the same code on Linux
      if (sawEmpty) {
        readiness::clearDataHint(socket_);
        r.ec = {};
      }
    }
    if (r.bytes == 0 && !r.ec) {  // nothing read yet: wait for epoll
      control_.unverifiedWait = !sawEmpty;
      if (!sawEmpty) control_.waitingSince = coarseNow();
      auto [ec, n] = co_await socket_.async_read_some(space, deferTuple);
      control_.unverifiedWait = false;
      const bool woken = std::exchange(control_.woken, false);
      if (woken && ec == asio::error::operation_aborted && !control_.timedOut && !exchange.timedOut()) {
        forceRead_ = true;
        continue;
      }
      r.ec = ec;
      r.bytes = n;
    }
    r.emptied = r.bytes < space.size();
    co_return r;
  }
}

void PlainHeadReader::drained() { readiness::clearDataHint(socket_); }

}  // namespace qs::http
