#include "http/connection.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

namespace qs::http {

namespace {

std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::list<ConnectionControl*>::iterator Worker::enrol(ConnectionControl& control, std::shared_ptr<void> owner) {
  connections_.push_back(&control);
  if (!sweeping_) {
    sweeping_ = true;
    measuredAt_ = steady::now();
    cpuAt_ = threadCpuTime();
    armSweep(std::move(owner));
  }
  return std::prev(connections_.end());
}

void Worker::armSweep(std::shared_ptr<void> owner) {
  sweeper_.expires_after(kSweepInterval);
  sweeper_.async_wait([this, owner = std::move(owner)](const boost::system::error_code&) mutable {
    if (connections_.empty()) {
      sweeping_ = false;
      load_.store(0, std::memory_order_relaxed);
      return;
    }
    measureLoad();
    sweep(coarseNow());
    armSweep(std::move(owner));
  });
}

void Worker::measureLoad() {
  const auto now = steady::now();
  const auto cpu = threadCpuTime();
  const auto wall = now - measuredAt_;
  if (wall.count() > 0) {
    const auto permille = std::min<std::int64_t>(1000, (cpu - cpuAt_) * 1000 / wall);
    load_.store(static_cast<unsigned>(std::max<std::int64_t>(0, permille)), std::memory_order_relaxed);
  }
  measuredAt_ = now;
  cpuAt_ = cpu;
}

void Worker::sweep(steady::time_point now) {
  for (ConnectionControl* c : connections_) {
    if (c->deadline <= now) {
      c->deadline = steady::time_point::max();
      c->timedOut = true;
      if (c->close) c->close();
      continue;
    }
    bool closed = false;
    for (auto it = c->exchanges.begin(); it != c->exchanges.end() && !closed;) {
      ExchangeDeadlines& e = *it++;  // an expiry may end the exchange and unlink it
      if (e.onLongWait && now - e.waitingFrom() >= kSweepInterval) (*std::exchange(e.onLongWait, nullptr))();
      if (e.next() > now) continue;
      e.timedOutBy = e.expiring();
      e.disarm();
      if (e.onExpire) {
        e.onExpire();
      } else {
        closed = true;
        if (c->close) c->close();
      }
    }
    if (closed) continue;
    // Only waits that outlast a sweep interval are checked: a busy connection's next request nearly always
    // comes sooner, and an idle one is checked once.
    if (c->unverifiedWait && now - c->waitingSince >= kSweepInterval) {
      c->unverifiedWait = false;
      if (c->recheck) c->recheck();
    }
  }
}

void Worker::closeConnections(bool idleOnly, std::shared_ptr<void> owner) {
  asio::post(io, [this, owner = std::move(owner), idleOnly] {
    // Closing only cancels operations; no connection leaves the list while this loop runs.
    for (ConnectionControl* c : connections_) {
      if (idleOnly && c->drain) {
        c->drain();
      } else if ((!idleOnly || !c->active) && c->close) {
        c->close();
      }
    }
  });
}

char* lingerSink() {
  // Never read, so the connections of the thread may each overwrite it; made on a thread's first lingering close.
  thread_local const std::unique_ptr<char[]> sink = std::make_unique_for_overwrite<char[]>(kLingerSinkBytes);
  return sink.get();
}

}  // namespace qs::http
