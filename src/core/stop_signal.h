#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace qs {

// A one-shot broadcast: once fired it stays fired. Fired only through requestShutdown. Thread-safe.
class StopSignal {
 public:
  bool fired() const;
  void wait() const;
  // Waits up to d; true when the signal has fired.
  bool waitFor(std::chrono::steady_clock::duration d) const;
  // Runs f once the signal fires (at once if it already has). f must not block.
  void onFire(std::function<void()> f);

  // Fires the signal; only the first call does anything. A fatal failure marks the process's exit
  // status as 1 (a supervisor must see that the server could not serve), whoever fired first.
  void requestShutdown();
  void requestShutdownAfterFailure();
  int exitStatus() const { return failed_.load() ? 1 : 0; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::atomic<bool> failed_{false};
  std::vector<std::function<void()>> listeners_;
};

}  // namespace qs
