#pragma once
// When to order: renewal once a third of a certificate's lifetime remains, the backoff after a failed order, and
// the decision the certificate manager's thread takes each time it looks at the clock.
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
// True when a replacement is wanted at `now`: the renewal time has come, or the certificate cannot be presented
// (expired, or not yet valid by our clock).
bool dueForRenewal(const Validity& v, std::chrono::system_clock::time_point now);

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

// The longest the manager's thread sleeps before it looks at the clock again, so a wall clock that jumps is
// noticed in time for a renewal.
inline constexpr std::chrono::seconds kLongestSleep{30};

// What the manager knows about the domain when it decides.
struct OrderNeed {
  std::optional<Validity> served;  // the certificate served now, if there is one
  bool asked = false;              // a handshake or the warm-up asked for an order
  bool issuable = true;            // false: the configured CA will never issue for the domain
};

struct NextStep {
  enum class Kind {
    Obtain,   // order the domain's first certificate now
    Renew,    // order a replacement now: renewal is due, the certificate expired, or an order was asked for
    BackOff,  // an order is wanted, but the backoff after a failed one holds for `wait`
    Wait,     // nothing to order: look again after `wait` (at the renewal time, or after kLongestSleep)
    GiveUp,   // the CA will never issue for the domain: nothing is ever ordered
  };
  Kind kind;
  std::chrono::steady_clock::duration wait{};  // for BackOff, Wait and GiveUp: 1 ms to kLongestSleep
};

// What the manager's thread does next at `now` (backoff) and `wall` (validity). Pure.
NextStep decideNextStep(const OrderNeed& need, const Backoff& backoff, std::chrono::steady_clock::time_point now,
                        std::chrono::system_clock::time_point wall);

}  // namespace qs::acme
