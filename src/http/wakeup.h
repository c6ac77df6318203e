#pragma once
// A coroutine's wait that only a wake from its own thread ends: an HTTP/2 stream's handler waiting for body
// bytes or for its answer to leave, the connection's writer waiting for output. A timer set never to expire did
// this before, at the price of a lookup of the timer service when made and the timer queue at every wait and
// wake; this costs one post per wake, and the waiting coroutine's handler is kept in place, not allocated.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <new>
#include <utility>

namespace qs::http {

class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // A waiter still parked is woken, as a timer's wait is when the timer goes: never dropped unresumed.
  ~Wakeup() { wake(); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // One waiter at a time. A wake that comes while nobody waits is not kept: waiters look at what they wait for
  // before they wait.
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { park(std::move(handler)); }, boost::asio::use_awaitable);
  }
  void wake() { resume(false); }
  // Runs the waiter before returning. It may end what owns this Wakeup: the caller touches neither afterwards.
  void wakeHere() { resume(true); }

 private:
  static constexpr std::size_t kHandlerBytes = 64;

  template <class Handler>
  void park(Handler handler) {
    static_assert(sizeof(Handler) <= kHandlerBytes && alignof(Handler) <= alignof(std::max_align_t));
    ::new (static_cast<void*>(handler_)) Handler(std::move(handler));
    release_ = [](Wakeup& self, bool here) {
      auto* parked = std::launder(reinterpret_cast<Handler*>(self.handler_));
      Handler out(std::move(*parked));
      parked->~Handler();
      if (here)
        std::move(out)();
      else
        boost::asio::post(self.executor_, std::move(out));
    };
  }

  void resume(bool here) {
    if (!release_) return;
    auto release = std::exchange(release_, nullptr);
    release(*this, here);
  }

  boost::asio::any_io_executor executor_;
  // Posts or runs the parked handler and ends its copy here; null while nobody waits.
  void (*release_)(Wakeup&, bool here) = nullptr;
  alignas(std::max_align_t) unsigned char handler_[kHandlerBytes];
};

}  // namespace qs::http
