#include "server/execution.h"

#include <malloc.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <optional>

namespace qs::server {
namespace asio = boost::asio;

// Connections come and go in waves. By default the allocator hands the free top of each thread's heap back to
// the kernel after a wave and takes it again for the next, a few system calls and page faults per connection.
// Memory freed stays for reuse up to a bound instead, and goes back once a server has no connections left.
// Blocks of 20 KiB and more that the heap has no room for get pages of their own, given back when freed: the
// 16 KiB message buffer each TLS handshake zeroes is one, and a burst of a thousand handshakes would otherwise
// leave its pages in the heap for good. TLS record buffers (under 17 KiB), taken and freed for every record,
// stay below it. Setting one threshold turns the default's adaptive one off, so both are set.
void keepFreedMemoryForReuse() {
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_MMAP_THRESHOLD, 20 << 10);
}

// Gives the heaps' free memory back to the kernel on the pool, once a server has been without connections for a
// moment: the thresholds set at the start keep it while connections come and go, so without this a burst would
// hold its peak for good. At most every few seconds, so that clients coming and going do not make their
// connections fault the pages in again each time.
std::function<void()> heapTrimmer(asio::thread_pool& pool) {
  struct State {
    std::optional<std::chrono::steady_clock::time_point> last;  // the servers' own thread only
    std::atomic<bool> queued{false};
  };
  return [&pool, state = std::make_shared<State>()] {
    const auto now = std::chrono::steady_clock::now();
    if ((state->last && now - *state->last < std::chrono::seconds(5)) || state->queued.exchange(true)) return;
    state->last = now;
    asio::post(pool, [state] {
      malloc_trim(0);
      state->queued = false;
    });
  };
}

// Runs job on the pool and resumes the awaiting request on its own executor once the job is done. Plain
// handlers rather than a coroutine lambda: captures of coroutine lambdas are not reliable with every compiler.
asio::awaitable<void> runOnPool(asio::thread_pool& pool, std::function<void()> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&pool](auto handler, std::function<void()> work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          work();
          const auto executor = asio::get_associated_executor(handler);
          asio::dispatch(executor, std::move(handler));
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace qs::server
