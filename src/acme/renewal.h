#pragma once
// When to order: renewal once a third of a certificate's lifetime remains, and the backoff after a failed order.
#include <chrono>
#include <optional>

namespace qs::acme {

struct Validity {
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

// The instant from which a certificate is renewed: when a third of its lifetime is left.
std::chrono::system_clock::time_point renewalTime(const Validity& v);
// True while a certificate may be presented: inside its validity period.
bool isCurrent(const Validity& v, std::chrono::system_clock::time_point now);

// One backoff per domain, shared by the warm-up, handshakes and renewal: after a failed order none is started
// for 1 minute, doubling with each further failure up to 1 hour; a CA's Retry-After lengthens it. A success
// clears it.
class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{60};
  static constexpr std::chrono::seconds kLongest{3600};
  // Retry-After values beyond this are taken as this: a CA's typo must not silence the server for weeks.
  static constexpr std::chrono::seconds kLongestRetryAfter{24 * 3600};

  // Returns the pause now in force.
  std::chrono::seconds fail(std::chrono::steady_clock::time_point now,
                            std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  void succeed() { failures_ = 0, until_.reset(); }
  bool allows(std::chrono::steady_clock::time_point now) const { return !until_ || now >= *until_; }
  std::optional<std::chrono::steady_clock::time_point> until() const { return until_; }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> until_;
};

}  // namespace qs::acme
