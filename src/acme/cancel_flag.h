#pragma once
// The client's stop switch for shutting down.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qs::acme {

// Set once by Client::cancel(); requests in flight and waits between polls watch it.
class CancelFlag {
 public:
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool cancelled() const { return set_; }
  // Waits for `d`; false when cancelled before or during the wait.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, d, [this] { return set_.load(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> set_{false};
};

}  // namespace qs::acme
