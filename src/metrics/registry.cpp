#include <algorithm>
#include <cassert>

#include "metrics/metrics.h"

namespace qs::metrics {

namespace {

template <class E, std::size_t N>
std::string_view pick(E e, const std::array<std::string_view, N>& names) {
  static_assert(N == static_cast<std::size_t>(E::Count_), "one label value per member");
  return names[static_cast<std::size_t>(e)];
}

}  // namespace

std::string_view labelOf(UploadResult r) {
  return pick(r, std::array<std::string_view, 9>{"stored", "conflict", "refused_ratelimit", "refused_ban",
                                                 "refused_disk", "too_large", "bad_request", "server_error",
                                                 "interrupted"});
}
std::string_view labelOf(DownloadResult r) {
  return pick(r, std::array<std::string_view, 8>{"delivered", "preview", "interrupted", "not_found", "conflict",
                                                 "refused_ban", "bad_request", "server_error"});
}
std::string_view labelOf(Protocol p) { return pick(p, std::array<std::string_view, 2>{"http1", "h2"}); }
std::string_view labelOf(ConnectionRefusal r) {
  return pick(r, std::array<std::string_view, 2>{"banned", "per_address_limit"});
}
std::string_view labelOf(Handshake h) {
  return pick(h, std::array<std::string_view, 7>{"succeeded", "unknown_server_name", "sslv2_probe", "plain_http",
                                                 "peer_closed", "no_certificate", "other"});
}
std::string_view labelOf(BanKind k) {
  return pick(k, std::array<std::string_view, 3>{"scanner", "download_limit", "manual"});
}
std::string_view labelOf(RenewalOutcome o) { return pick(o, std::array<std::string_view, 2>{"succeeded", "failed"}); }

Histogram::Histogram(std::span<const std::uint64_t> bounds, double scale) : size_(bounds.size()), scale_(scale) {
  assert(bounds.size() <= kMaxBounds);
  for (std::size_t i = 0; i < size_; ++i) bounds_[i] = bounds[i];
}

void Histogram::observe(std::uint64_t value) {
  std::size_t i = 0;
  while (i < size_ && value > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= size_; ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
    if (i < size_) s.bounds.push_back(static_cast<double>(bounds_[i]) / scale_);
  }
  s.sum = static_cast<double>(sum_.load(std::memory_order_relaxed)) / scale_;
  return s;
}

void Registry::countStoredUpload(std::uint64_t bytes, std::chrono::nanoseconds took) {
  uploads.add(UploadResult::Stored);
  uploadSeconds.observe(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
  uploadBytes.observe(bytes);
}

void Registry::addGauges(ScrapedGauges gauges) {
  std::lock_guard lock(gaugesMutex_);
  gauges_.push_back(std::move(gauges));
}

Registry& process() {
  static Registry registry;
  return registry;
}

}  // namespace qs::metrics
