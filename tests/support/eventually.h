#pragma once
// Waits for something the server does on its own time by polling for it, bounded, instead of sleeping a fixed
// time: quick when the machine is, and not flaky when it is loaded.
#include <chrono>
#include <thread>

namespace qs::testing {

template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace qs::testing
