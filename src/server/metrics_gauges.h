#pragma once
// The gauges read when scraped: what the stores hold, the upload drive, the bans, the certificate. Each reader
// may block (a store query, statvfs) and so runs only inside a scrape's render, which the endpoint keeps off the
// connection threads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "metrics/metrics.h"

namespace qs {
class Clock;
}
namespace qs::protection {
class BanList;
}
namespace qs::storage {
class DiskProbe;
}
namespace qs::transfer {
class TransferStore;
class ResumableStore;
}  // namespace qs::transfer

typedef struct x509_st X509;

namespace qs::server {

struct GaugeSources {
  transfer::TransferStore& db;
  transfer::ResumableStore* resumable;  // none: resumable uploads are not served
  storage::DiskProbe& probe;
  std::filesystem::path uploads;
  protection::BanList& bans;
  const Clock& clock;
};
void addStateGauges(metrics::Registry& registry, const GaugeSources& sources);

// The served certificate's end of validity, when there is one now.
using CertificateExpiry = std::function<std::optional<std::chrono::system_clock::time_point>()>;
void addCertificateGauge(metrics::Registry& registry, CertificateExpiry expiry);
// A certificate's notAfter.
std::optional<std::chrono::system_clock::time_point> notAfterOf(const X509* certificate);

}  // namespace qs::server
