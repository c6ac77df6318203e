#pragma once
#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace qs::testing {

// A clock that moves only when told; both readings move together. Safe to share between threads.
class FakeClock final : public Clock {
 public:
  FakeClock() : FakeClock(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56))) {}
  explicit FakeClock(std::chrono::system_clock::time_point wallStart)
      : mono_(3'600'000'000'000LL), wall_(wallStart.time_since_epoch().count()) {}

  std::chrono::steady_clock::time_point monotonicNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(mono_.load()));
  }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
  }
  void advance(std::chrono::nanoseconds d) {
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
  }
  void setWall(std::chrono::system_clock::time_point t) { wall_ = t.time_since_epoch().count(); }

 private:
  std::atomic<std::int64_t> mono_;
  std::atomic<std::int64_t> wall_;
};

}  // namespace qs::testing
