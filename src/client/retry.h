#pragma once
// How long a transfer keeps trying after the connection broke or the server was away: a growing pause between
// attempts, and a bound on attempts in a row that made no progress.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace qs::client {

struct RetryPolicy {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds longest{8000};
  int attempts = 12;  // in a row without progress: about a minute and a quarter in all
};

class Retries {
 public:
  Retries(const RetryPolicy& policy, const std::atomic<bool>* stop) : policy_(policy), stop_(stop) {}
  // After a failed attempt: false when the attempts are used up (or a signal came), else waits before the next.
  bool another() {
    if (++failed_ >= policy_.attempts) return false;
    auto pause = policy_.first;
    for (int i = 1; i < failed_ && pause < policy_.longest; ++i) pause *= 2;
    pause = std::min(pause, policy_.longest);
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
      if (stop_ != nullptr && stop_->load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // An attempt moved the transfer on: the count starts again.
  void progressed() { failed_ = 0; }

 private:
  RetryPolicy policy_;
  const std::atomic<bool>* stop_;
  int failed_ = 0;
};

}  // namespace qs::client
