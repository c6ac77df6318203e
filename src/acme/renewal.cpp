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

std::chrono::seconds Backoff::fail(std::chrono::steady_clock::time_point now,
                                   std::optional<std::chrono::seconds> retryAfter) {
  std::chrono::seconds pause = kLongest;
  if (failures_ < 6) pause = std::min(kLongest, kFirst * (1 << failures_));
  if (retryAfter) pause = std::max(pause, std::min(*retryAfter, kLongestRetryAfter));
  ++failures_;
  until_ = now + pause;
  return pause;
}

}  // namespace qs::acme
