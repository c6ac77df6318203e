#include "core/stop_signal.h"

namespace qs {

bool StopSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void StopSignal::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return fired_; });
}

bool StopSignal::waitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, d, [&] { return fired_; });
}

void StopSignal::onFire(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      listeners_.push_back(std::move(f));
      return;
    }
  }
  f();
}

void StopSignal::requestShutdown() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    listeners.swap(listeners_);
  }
  cv_.notify_all();
  for (auto& f : listeners) f();
}

void StopSignal::requestShutdownAfterFailure() {
  failed_ = true;
  requestShutdown();
}

}  // namespace qs
