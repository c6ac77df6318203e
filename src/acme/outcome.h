#pragma once
// What each step of the ACME flow returns: its value, or the Failure that ends the flow.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

#include "acme/acme_client.h"

namespace qs::acme {

template <class T>
using Outcome = std::variant<T, Failure>;

// The detail goes to the operator's log as one line: it often quotes the CA, so control characters are
// replaced and the length is bounded.
inline Failure failure(AcmeErrc code, std::string detail, std::optional<std::chrono::seconds> retryAfter = {}) {
  constexpr std::size_t kMaxDetail = 1000;
  if (detail.size() > kMaxDetail) detail = detail.substr(0, kMaxDetail) + "...";
  for (char& ch : detail)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  return Failure{make_error_code(code), std::move(detail), retryAfter};
}

template <class T>
const Failure* failed(const Outcome<T>& o) {
  return std::get_if<Failure>(&o);
}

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
