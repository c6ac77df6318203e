/*
 * Serves the standard steady and system clocks through the Clock interface, from one immutable
 * instance that is built on first use.
 */
#include "core/clock.h"

namespace qs {
namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonicNow() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace qs
