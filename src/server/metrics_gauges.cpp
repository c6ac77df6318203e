#include "server/metrics_gauges.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "core/clock.h"
#include "protection/protection.h"
#include "storage/storage.h"
#include "transfer/endpoints.h"
#include "transfer_db/resumable_store.h"
#include "transfer_db/transfer_store.h"

namespace qs::server {

namespace {

using metrics::ScrapedMetric;
using Metrics = std::vector<ScrapedMetric>;

ScrapedMetric gauge(std::string name, std::string help, double value) {
  return ScrapedMetric{std::move(name), std::move(help), {metrics::Sample{{}, value}}};
}

// Both figures from one copy of the table: a scrape takes the store's lock (or its query) once.
Metrics storedTransfers(transfer::TransferStore& db) {
  const auto all = db.listAll();
  if (!all) return {};
  double bytes = 0;
  for (const auto& [token, entry] : *all) bytes += static_cast<double>(entry.FileSize);
  return {gauge("quillsparrow_stored_transfers", "Transfers stored and waiting for their download.",
                static_cast<double>(all->size())),
          gauge("quillsparrow_stored_bytes", "Payload bytes of the transfers stored.", bytes)};
}

Metrics resumableUploads(transfer::ResumableStore& store) {
  const auto all = store.listAll();
  if (!all) return {};
  double bytes = 0;
  for (const auto& u : *all) bytes += static_cast<double>(u.offset);
  return {gauge("quillsparrow_resumable_uploads", "Resumable uploads in progress.", static_cast<double>(all->size())),
          gauge("quillsparrow_resumable_bytes", "Bytes the resumable uploads in progress hold so far.", bytes)};
}

Metrics bannedAddresses(protection::BanList& bans, const Clock& clock) {
  const auto now = clock.monotonicNow();
  std::size_t live = 0;
  {
    auto tables = bans.tables().lock();
    for (const auto& [ip, entry] : tables->bannedIPs)
      if (now <= entry.BannedUntil) ++live;
  }
  return {gauge("quillsparrow_banned_addresses", "Addresses under a ban now.", static_cast<double>(live))};
}

Metrics uploadDrive(storage::DiskProbe& probe, const std::filesystem::path& uploads) {
  Metrics out{gauge("quillsparrow_disk_floor_bytes", "Available bytes below which uploads are refused.",
                    static_cast<double>(transfer::kUploadFloorBytes))};
  const auto usage = probe.getDiskUsage(uploads);
  if (!usage) return out;
  out.push_back(
      gauge("quillsparrow_disk_total_bytes", "Size of the drive holding the uploads.", static_cast<double>(usage->total)));
  out.push_back(gauge("quillsparrow_disk_available_bytes", "Bytes of the upload drive an upload may still use.",
                      static_cast<double>(usage->available)));
  out.push_back(gauge("quillsparrow_storage_level", "The upload drive's level: 0 normal, 1 warning, 2 critical.",
                      static_cast<double>(storage::classifyStorage(*usage))));
  return out;
}

}  // namespace

void addStateGauges(metrics::Registry& registry, const GaugeSources& s) {
  registry.addGauges([&db = s.db] { return storedTransfers(db); });
  if (transfer::ResumableStore* resumable = s.resumable)
    registry.addGauges([resumable] { return resumableUploads(*resumable); });
  registry.addGauges([&bans = s.bans, &clock = s.clock] { return bannedAddresses(bans, clock); });
  registry.addGauges([&probe = s.probe, uploads = s.uploads] { return uploadDrive(probe, uploads); });
}

void addCertificateGauge(metrics::Registry& registry, CertificateExpiry expiry) {
  registry.addGauges([expiry = std::move(expiry)]() -> Metrics {
    const auto at = expiry();
    if (!at) return {};
    return {gauge("quillsparrow_certificate_expiry_timestamp_seconds",
                  "End of the served certificate's validity, in seconds since the epoch.",
                  static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count()))};
  });
}

std::optional<std::chrono::system_clock::time_point> notAfterOf(const X509* certificate) {
  if (!certificate) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &tm) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace qs::server
