#pragma once
// What the server counts for an operator's scraper. Every subsystem counts into one registry with relaxed
// atomics: a count costs a transfer path one uncontended add, no lock and no allocation. The label sets are
// small fixed enums, so nothing a client sends (a token, an address, a path) can become a label or grow the
// registry. Figures that are read only when scraped (the stores, the drive, the certificate) come through
// gauges the server's composition registers at start.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down as things open and close.
class UpDown {
 public:
  void add(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// One counter per member of a label enum whose last member is Count_; names[i] is the label value of member i.
template <class E>
class CounterFamily {
 public:
  static constexpr std::size_t kSize = static_cast<std::size_t>(E::Count_);
  void add(E e, std::uint64_t n = 1) { counters_[static_cast<std::size_t>(e)].add(n); }
  std::uint64_t value(E e) const { return counters_[static_cast<std::size_t>(e)].value(); }

 private:
  std::array<Counter, kSize> counters_{};
};

// Fixed upper bounds, in the unit observations are given in (nanoseconds, bytes); an implicit +Inf bucket
// follows. Counts are kept per bucket and summed up when rendered, so an observation touches one bucket.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;
  // bounds ascending, at most kMaxBounds; scale divides them and the sum for display (1e9: nanoseconds shown
  // as seconds).
  Histogram(std::span<const std::uint64_t> bounds, double scale);
  void observe(std::uint64_t value);
  struct Snapshot {
    std::vector<double> bounds;          // in display units
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::uint64_t, kMaxBounds> bounds_{};
  std::size_t size_ = 0;
  double scale_;
  std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets_{};
  std::atomic<std::uint64_t> sum_{0};
};

// Durations from 1 s to 4 h, in nanoseconds; payload sizes from 1 KiB to 32 GiB.
inline constexpr std::array<std::uint64_t, 8> kDurationBounds = {
    1'000'000'000ULL,   5'000'000'000ULL,   15'000'000'000ULL,    60'000'000'000ULL,
    300'000'000'000ULL, 900'000'000'000ULL, 3'600'000'000'000ULL, 14'400'000'000'000ULL};
inline constexpr std::array<std::uint64_t, 9> kSizeBounds = {
    1ULL << 10, 16ULL << 10, 256ULL << 10, 1ULL << 20, 16ULL << 20, 256ULL << 20, 1ULL << 30, 4ULL << 30, 32ULL << 30};

enum class UploadResult {
  Stored, Conflict, RefusedRateLimit, RefusedBan, RefusedDisk, TooLarge, BadRequest, ServerError, Interrupted,
  Count_
};
enum class DownloadResult {
  Delivered, Preview, Interrupted, NotFound, Conflict, RefusedBan, BadRequest, ServerError, Count_
};
enum class Protocol { Http1, H2, Count_ };
enum class ConnectionRefusal { Banned, PerAddressLimit, Count_ };
// A TLS handshake's end: Succeeded, or the failure's class.
enum class Handshake { Succeeded, UnknownServerName, SSLv2Probe, PlainHttp, PeerClosed, NoCertificate, Other, Count_ };
enum class BanKind { Scanner, DownloadLimit, Manual, Count_ };
enum class RenewalOutcome { Succeeded, Failed, Count_ };

std::string_view labelOf(UploadResult r);
std::string_view labelOf(DownloadResult r);
std::string_view labelOf(Protocol p);
std::string_view labelOf(ConnectionRefusal r);
std::string_view labelOf(Handshake h);
std::string_view labelOf(BanKind k);
std::string_view labelOf(RenewalOutcome o);

// One sample of a metric read at scrape time: its label pairs (from fixed sets only) and its value.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};
struct ScrapedMetric {
  std::string name;
  std::string help;
  std::vector<Sample> samples;
  std::string type = "gauge";
};
// Metrics read when scraped, several from one read of their source (one store query for a count and a sum).
// The reader may block (a store query, statvfs): the scrape runs it off the connection threads. What it leaves
// out is absent from this scrape (its source is unavailable).
using ScrapedGauges = std::function<std::vector<ScrapedMetric>()>;

// The counts of one server process. Thread-safe; counting never blocks. Gauges are registered at start,
// before the first scrape, and kept for the process's life.
class Registry {
 public:
  CounterFamily<UploadResult> uploads;
  CounterFamily<DownloadResult> downloads;
  CounterFamily<Protocol> receivedBytes;  // request bodies of uploads
  CounterFamily<Protocol> sentBytes;      // payload bytes of downloads
  Histogram uploadSeconds{kDurationBounds, 1e9};
  Histogram downloadSeconds{kDurationBounds, 1e9};
  Histogram uploadBytes{kSizeBounds, 1};
  Histogram downloadBytes{kSizeBounds, 1};
  Counter cleanupExpired;
  Counter cleanupOrphans;
  UpDown connectionsOpen;
  CounterFamily<ConnectionRefusal> connectionsRefused;
  CounterFamily<Handshake> handshakes;
  CounterFamily<BanKind> bans;
  CounterFamily<RenewalOutcome> renewals;
  Counter storeErrors;
  // 1 while the shared store cannot be reached.
  std::atomic<int> storeOutage{0};

  // An upload stored whole: its result, its time from the first request, and its size.
  void countStoredUpload(std::uint64_t bytes, std::chrono::nanoseconds took);

  // Adds gauges read at every scrape. Call at start; takes the registry's lock.
  void addGauges(ScrapedGauges gauges);
  // Every metric in the text exposition format 0.0.4, the process's own metrics included. Runs the gauges'
  // readers, so it may block: call it off the connection threads. Takes the registry's lock to copy the
  // gauges out, not while reading them.
  std::string render() const;

 private:
  mutable std::mutex gaugesMutex_;
  std::vector<ScrapedGauges> gauges_;
};

// The registry this process counts into. One per process, so that a count at any call site is one line
// without a registry threaded through every constructor; tests that check counts run the real server as a
// process of its own, and tests of the registry itself build their own Registry.
Registry& process();

}  // namespace qs::metrics
