#include "http/delivery_wait.h"

#include <algorithm>
#include <chrono>

#include "http/send_queue.h"

namespace qs::http {

namespace {

// Looks come every millisecond at first: a receiver that has the whole answer has usually acknowledged it too,
// and may ask again at once, for instance for the token it has just received. A receiver that is still taking
// its last megabytes is looked at less often.
constexpr auto kQuickPause = std::chrono::milliseconds(1);
constexpr int kQuickLooks = 50;
constexpr auto kLongestPause = std::chrono::milliseconds(50);

struct NudgeSet {
  std::function<void()>* nudge;
  ~NudgeSet() {
    if (nudge) *nudge = nullptr;
  }
};

}  // namespace

asio::awaitable<std::error_code> awaitAcknowledged(asio::ip::tcp::socket& socket, ExchangeDeadlines& deadlines,
                                                   const ProgressRule& rule,
                                                   const std::function<std::error_code()>& ended,
                                                   std::function<void()>* nudge) {
  if (!socket.is_open()) co_return std::make_error_code(std::errc::not_connected);
  SendQueue queue;
  if (auto e = readSendQueue(socket.native_handle(), queue)) co_return e;
  // Read after the queue, so the mark can only lie beyond the last byte given, never before it.
  const std::uint64_t mark = queue.acknowledged + queue.unacknowledged;
  std::uint64_t seen = queue.acknowledged;
  const ProgressWatch watch(deadlines, rule);
  asio::steady_timer timer(socket.get_executor());
  const NudgeSet nudged{nudge};
  if (nudge) *nudge = [&timer] { timer.cancel(); };
  auto pause = std::chrono::milliseconds(kQuickPause);
  int looks = 0;
  for (;;) {
    if (queue.unacknowledged == 0 || queue.acknowledged >= mark) co_return std::error_code{};
    if (queue.closed) co_return queue.error;
    if (queue.acknowledged > seen) {
      deadlines.progressed(queue.acknowledged - seen);
      seen = queue.acknowledged;
    }
    if (auto e = ended()) co_return e;
    timer.expires_after(pause);
    co_await timer.async_wait(useTuple);  // ended early by a nudge
    if (++looks > kQuickLooks) pause = std::min(pause * 2, std::chrono::milliseconds(kLongestPause));
    // The descriptor is looked at only while the socket is open: once closed, its number may be another's.
    if (auto e = ended()) co_return e;
    if (!socket.is_open()) co_return std::make_error_code(std::errc::connection_aborted);
    if (auto e = readSendQueue(socket.native_handle(), queue)) co_return e;
  }
}

}  // namespace qs::http
