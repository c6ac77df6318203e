#include "acme/renewal.h"

#include <algorithm>

namespace qs::acme {

std::chrono::system_clock::time_point renewalTime(const Validity& v) {
  if (v.notAfter <= v.notBefore) return v.notBefore;
  return v.notAfter - (v.notAfter - v.notBefore) / 3;
}

bool isCurrent(const Validity& v, std::chrono::system_clock::time_point now) {
  return now >= v.notBefore && now < v.notAfter;
}

bool dueForRenewal(const Validity& v, std::chrono::system_clock::time_point now) {
  return now >= renewalTime(v) || !isCurrent(v, now);
}

std::chrono::seconds Backoff::fail(std::chrono::steady_clock::time_point now,
                                   std::optional<std::chrono::seconds> retryAfter) {
  std::chrono::seconds pause = kLongest;
  if (failures_ < 6) pause = std::min(kLongest, kFirst * (1 << failures_));
  if (retryAfter) pause = std::max(pause, std::min(*retryAfter, kLongestRetryAfter));
  ++failures_;
  until_ = now + pause;
  return pause;
}

NextStep decideNextStep(const OrderNeed& need, const Backoff& backoff, std::chrono::steady_clock::time_point now,
                        std::chrono::system_clock::time_point wall) {
  using Duration = std::chrono::steady_clock::duration;
  const auto bounded = [](Duration d) {
    return std::clamp<Duration>(d, std::chrono::milliseconds(1), Duration(kLongestSleep));
  };
  if (!need.issuable) return {NextStep::Kind::GiveUp, kLongestSleep};
  const bool due = need.served && dueForRenewal(*need.served, wall);
  if (need.asked || due) {
    if (backoff.allows(now)) return {need.served ? NextStep::Kind::Renew : NextStep::Kind::Obtain};
    return {NextStep::Kind::BackOff, bounded(*backoff.until() - now)};
  }
  if (need.served)
    return {NextStep::Kind::Wait,
            bounded(std::chrono::duration_cast<Duration>(renewalTime(*need.served) - wall))};
  return {NextStep::Kind::Wait, kLongestSleep};
}

}  // namespace qs::acme
