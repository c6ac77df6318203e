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

std::vector<metrics::Sample> one(double value) { return {metrics::Sample{{}, value}}; }

}  // namespace

void addStateGauges(metrics::Registry& registry, const GaugeSources& s) {
  registry.addGauge({"quillsparrow_stored_transfers", "Transfers stored and waiting for their download.", "gauge",
                     [&db = s.db] {
                       const auto all = db.listAll();
                       return all ? one(static_cast<double>(all->size())) : std::vector<metrics::Sample>{};
                     }});
  registry.addGauge({"quillsparrow_stored_bytes", "Payload bytes of the transfers stored.", "gauge", [&db = s.db] {
                       const auto all = db.listAll();
                       if (!all) return std::vector<metrics::Sample>{};
                       double bytes = 0;
                       for (const auto& [token, entry] : *all) bytes += static_cast<double>(entry.FileSize);
                       return one(bytes);
                     }});
  if (transfer::ResumableStore* resumable = s.resumable) {
    registry.addGauge({"quillsparrow_resumable_uploads", "Resumable uploads in progress.", "gauge", [resumable] {
                         const auto all = resumable->listAll();
                         return all ? one(static_cast<double>(all->size())) : std::vector<metrics::Sample>{};
                       }});
    registry.addGauge({"quillsparrow_resumable_bytes", "Bytes the resumable uploads in progress hold so far.", "gauge",
                       [resumable] {
                         const auto all = resumable->listAll();
                         if (!all) return std::vector<metrics::Sample>{};
                         double bytes = 0;
                         for (const auto& u : *all) bytes += static_cast<double>(u.offset);
                         return one(bytes);
                       }});
  }
  registry.addGauge({"quillsparrow_banned_addresses", "Addresses under a ban now.", "gauge",
                     [&bans = s.bans, &clock = s.clock] {
                       const auto now = clock.monotonicNow();
                       auto tables = bans.tables().lock();
                       std::size_t live = 0;
                       for (const auto& [ip, entry] : tables->bannedIPs)
                         if (now <= entry.BannedUntil) ++live;
                       return one(static_cast<double>(live));
                     }});
  auto usage = [&probe = s.probe, uploads = s.uploads] { return probe.getDiskUsage(uploads); };
  registry.addGauge({"quillsparrow_disk_total_bytes", "Size of the drive holding the uploads.", "gauge", [usage] {
                       const auto u = usage();
                       return u ? one(static_cast<double>(u->total)) : std::vector<metrics::Sample>{};
                     }});
  registry.addGauge({"quillsparrow_disk_available_bytes", "Bytes of the upload drive an upload may still use.",
                     "gauge", [usage] {
                       const auto u = usage();
                       return u ? one(static_cast<double>(u->available)) : std::vector<metrics::Sample>{};
                     }});
  registry.addGauge({"quillsparrow_disk_floor_bytes", "Available bytes below which uploads are refused.", "gauge",
                     [] { return one(static_cast<double>(transfer::kUploadFloorBytes)); }});
  registry.addGauge({"quillsparrow_storage_level", "The upload drive's level: 0 normal, 1 warning, 2 critical.",
                     "gauge", [usage] {
                       const auto u = usage();
                       return u ? one(static_cast<double>(storage::classifyStorage(*u)))
                                : std::vector<metrics::Sample>{};
                     }});
}

void addCertificateGauge(metrics::Registry& registry, CertificateExpiry expiry) {
  registry.addGauge({"quillsparrow_certificate_expiry_timestamp_seconds",
                     "End of the served certificate's validity, in seconds since the epoch.", "gauge",
                     [expiry = std::move(expiry)] {
                       const auto at = expiry();
                       if (!at) return std::vector<metrics::Sample>{};
                       return one(static_cast<double>(
                           std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count()));
                     }});
}

std::optional<std::chrono::system_clock::time_point> notAfterOf(const X509* certificate) {
  if (!certificate) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &tm) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

}  // namespace qs::server
