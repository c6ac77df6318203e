#pragma once
// The connection layer shared by every protocol: the worker contexts, the deadlines of connections and of the
// exchanges they carry, and one sweep per worker that enforces them.
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/intrusive/list.hpp>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace qs::http {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The monotonic clock at its cheap, few-millisecond resolution: deadlines are checked only every sweep interval
// anyway, and they are moved several times per request.
inline steady::time_point coarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return steady::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// How often the deadlines of a worker's connections are checked. One coarse sweep per thread replaces a timer
// armed and cancelled around every socket operation.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);

enum class DeadlineKind { None, Header, Request, Response, Progress };

// The deadlines of one exchange. Header, request and response are its phases, each replacing the one before:
// the head must be complete by the first, the body read by the second, the answer sent by the third. Progress,
// when enabled, runs beside them, only while the exchange waits on its client: a window of such waiting in
// which fewer than the minimum bytes moved counts as standing still, so a sender that trickles a byte now and
// then is ended like one that sends nothing. An HTTP/1 connection carries one exchange at a time; a
// multiplexed one registers one per stream.
class ExchangeDeadlines
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  void headerBy(steady::time_point at) { phase(at, DeadlineKind::Header); }
  void requestBy(steady::time_point at) { phase(at, DeadlineKind::Request); }
  void responseBy(steady::time_point at) { phase(at, DeadlineKind::Response); }

  // A wait on the client begins: the current progress window runs on (zero window: no progress rule).
  void waitStarts(steady::time_point now, std::chrono::nanoseconds window, std::uint64_t minBytes) {
    waitingFrom_ = now;
    window_ = window;
    minBytes_ = std::max<std::uint64_t>(minBytes, 1);
    progress_ = window.count() > 0 ? now + (window_ - used_) : steady::time_point::max();
  }
  // ... and ends: the window keeps the time it used.
  void waitEnds(steady::time_point now) {
    if (waitingFrom_ != steady::time_point::max() && window_.count() > 0) used_ += now - waitingFrom_;
    waitingFrom_ = steady::time_point::max();
    progress_ = steady::time_point::max();
    onLongWait = nullptr;
  }
  // Bytes of the body or the answer moved: enough of them start a new window.
  void progressed(std::uint64_t bytes) {
    if (window_.count() <= 0) return;
    moved_ += bytes;
    if (moved_ < minBytes_) return;
    moved_ = 0;
    used_ = std::chrono::nanoseconds::zero();
    if (waitingFrom_ != steady::time_point::max()) {
      waitingFrom_ = coarseNow();
      progress_ = waitingFrom_ + window_;
    }
  }
  // The deadline that passes first, or none (max).
  steady::time_point next() const { return std::min(phase_, progress_); }
  DeadlineKind expiring() const { return progress_ < phase_ ? DeadlineKind::Progress : kind_; }
  // Since when the exchange waits on its client (max: it does not).
  steady::time_point waitingFrom() const { return waitingFrom_; }

  // Set by the sweep: which deadline ended the exchange.
  DeadlineKind timedOutBy = DeadlineKind::None;
  bool timedOut() const { return timedOutBy != DeadlineKind::None; }
  // What the sweep does when a deadline passes; empty: the whole connection is closed.
  std::function<void()> onExpire;
  // Set during a wait on the client: called by the sweep, once, when the wait has outlasted a sweep interval,
  // so that the exchange gives back what it keeps only for a body that flows. A fast transfer's short waits
  // never pay for it.
  std::function<void()>* onLongWait = nullptr;

  void disarm() {
    phase_ = progress_ = steady::time_point::max();
    kind_ = DeadlineKind::None;
  }

 private:
  void phase(steady::time_point at, DeadlineKind kind) {
    phase_ = at;
    // A new phase starts a new window: the answer does not inherit the last few bytes of the body.
    if (kind != kind_) {
      used_ = std::chrono::nanoseconds::zero();
      moved_ = 0;
    }
    kind_ = kind;
  }

  steady::time_point phase_ = steady::time_point::max();
  steady::time_point progress_ = steady::time_point::max();
  steady::time_point waitingFrom_ = steady::time_point::max();
  std::chrono::nanoseconds window_{0};
  std::chrono::nanoseconds used_{0};  // waiting time the current window has used up
  std::uint64_t minBytes_ = 1;
  std::uint64_t moved_ = 0;  // bytes moved in the current window
  DeadlineKind kind_ = DeadlineKind::None;
};

// What the progress rule needs: the window and the bytes that must move within it.
struct ProgressRule {
  std::chrono::nanoseconds window{0};
  std::uint64_t minBytes = 1;
};

// One wait on the client. Progress is measured only while the exchange waits on its client: time the server
// spends on its own work between reads and writes (a payload's fsync, the database save) is not the client
// standing still.
class ProgressWatch {
 public:
  ProgressWatch(ExchangeDeadlines& deadlines, const ProgressRule& rule, std::function<void()>* onLongWait = nullptr)
      : deadlines_(deadlines) {
    deadlines_.waitStarts(coarseNow(), rule.window, rule.minBytes);
    deadlines_.onLongWait = onLongWait;
  }
  ~ProgressWatch() { deadlines_.waitEnds(coarseNow()); }
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

 private:
  ExchangeDeadlines& deadlines_;
};

// What a connection's own thread and its server share about one connection. Only that thread touches it: the
// sweep and shutdown run there too.
struct ConnectionControl {
  std::function<void()> close;
  // A graceful shutdown asks a connection that can say so (HTTP/2's GOAWAY) to take nothing new, let what runs
  // finish and then close; without it, an idle connection is closed and an active one left to finish.
  std::function<void()> drain;
  bool active = false;  // an exchange is being read or answered: a graceful shutdown lets it finish
  // The connection's own deadline, for when no exchange holds it: the TLS handshake, the wait for the next
  // request, a lingering close.
  steady::time_point deadline = steady::time_point::max();
  bool timedOut = false;
  void expireAfter(std::chrono::nanoseconds d) { deadline = coarseNow() + d; }
  void noDeadline() { deadline = steady::time_point::max(); }

  boost::intrusive::list<ExchangeDeadlines, boost::intrusive::constant_time_size<false>> exchanges;
  void watch(ExchangeDeadlines& e) { exchanges.push_back(e); }

  // A plain connection waiting for its next request on epoll alone, without a read that saw its socket empty
  // (see plain_read.h). An end of stream that arrived with the last request raises no further epoll event, so
  // the sweep checks such a wait once, and `recheck` wakes the session if there is something to read after all.
  bool unverifiedWait = false;
  steady::time_point waitingSince;
  bool woken = false;
  std::function<void()> recheck;
};

// One per io_context that runs connections: its connections and their sweep, touched only on that context's
// thread.
class Worker {
 public:
  explicit Worker(asio::io_context& c) : io(c), sweeper_(c) {}
  asio::io_context& io;

  // On the worker's thread. owner is kept alive while a sweep is pending.
  std::list<ConnectionControl*>::iterator enrol(ConnectionControl& control, std::shared_ptr<void> owner);
  void leave(std::list<ConnectionControl*>::iterator place) { connections_.erase(place); }
  // From any thread: closes the worker's connections, or only those between exchanges.
  void closeConnections(bool idleOnly, std::shared_ptr<void> owner);
  // The share of the last sweep interval the worker's thread spent running, in thousandths of a core; 0 while
  // the worker has no connections. Measured on the worker's thread, read by the accept loop.
  unsigned loadPermille() const { return load_.load(std::memory_order_relaxed); }

 private:
  void armSweep(std::shared_ptr<void> owner);
  void sweep(steady::time_point now);
  void measureLoad();

  std::list<ConnectionControl*> connections_;
  asio::steady_timer sweeper_;
  bool sweeping_ = false;
  std::atomic<unsigned> load_{0};
  steady::time_point measuredAt_;
  std::chrono::nanoseconds cpuAt_{0};
};

// A closed connection reports a timeout when one of its deadlines closed it, whatever the aborted operation said.
inline boost::system::error_code orTimeout(const ConnectionControl& control, const ExchangeDeadlines* exchange,
                                           const boost::system::error_code& ec) {
  if (ec && (control.timedOut || (exchange && exchange->timedOut()))) return boost::beast::error::timeout;
  return ec;
}

template <class Stream>
asio::awaitable<void> writeRaw(Stream& stream, std::string text) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), useTuple);
  (void)ec;
  (void)n;
}

// Half-closes, then reads and discards briefly, so a client still sending a body it was refused sees the answer
// instead of a connection reset.
// Where a closing connection's last input goes. What is read is thrown away, so the connections of a thread share
// one buffer: when many close at once (a client's whole pool), each holding 16 KiB of its own showed in the peak RSS.
constexpr std::size_t kLingerSinkBytes = 16 * 1024;
char* lingerSink();

template <class Stream>
asio::awaitable<void> lingeringClose(Stream& stream, ConnectionControl& control) {
  // Nothing more is sent or read through TLS, and connections closing together would each hold its state for
  // the whole wait.
  if constexpr (requires { stream.endSession(); }) stream.endSession();
  auto& low = boost::beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  low.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  control.expireAfter(std::chrono::milliseconds(500));
  std::size_t total = 0;
  while (total < (4u << 20)) {
    auto [rec, n] = co_await low.async_read_some(asio::buffer(lingerSink(), kLingerSinkBytes), useTuple);
    if (rec) break;
    total += n;
  }
  low.close(ec);
}

}  // namespace qs::http
