#pragma once
#include <chrono>

namespace qs {

// Every time rule reads its clock through this interface, so tests can move time without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Expiry, windows and remaining times: immune to wall-clock changes.
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
  // Display, upload_time and file ages.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

const Clock& systemClock();

}  // namespace qs
