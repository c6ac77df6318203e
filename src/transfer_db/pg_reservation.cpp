#include "transfer_db/pg_reservation.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/format.h"
#include "transfer_db/pg_text.h"
#include "transfer_db/pq_api.h"
#include "transfer_db/resumable_store.h"
#include "transfer_db/store_errors.h"

namespace qs::transfer::pg {
namespace {

// The liveness macros spell these out in microseconds.
static_assert(kResumableLifetime == std::chrono::hours(24) && kResumableIdleLifetime == std::chrono::hours(6));

// The two-key form, whose keys never meet the one-key locks of the schema and of the creations' bounds.
constexpr const char* kLockToken = "SELECT pg_advisory_xact_lock(71306273, $1::int4)";

// $1 token digest, $2 the record's instant.
constexpr const char* kReservedAtRecord =
    "SELECT id, upload_offset, created_us, remote_ip FROM qs_resumable_uploads WHERE token_hash = $1 AND "
    QS_UPLOAD_LIVE("$2::int8") " AND NOT (upload_offset = upload_length AND " QS_UPLOAD_HELD("$2::int8") ") LIMIT 1";
constexpr const char* kDropCompleted =
    "DELETE FROM qs_resumable_uploads WHERE token_hash = $1 AND upload_offset = upload_length AND "
    QS_UPLOAD_HELD("$2::int8");

}  // namespace

std::string tokenDigest(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromMicros(std::int64_t us) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(us)));
}

Result<void> lockToken(Lease& lease, const std::string& digest) {
  // The digest's first four bytes as a signed 32-bit key: tokens that share it only wait on each other.
  std::int32_t key = 0;
  for (int i = 0; i < 4; ++i) key = static_cast<std::int32_t>((static_cast<std::uint32_t>(key) << 8) |
                                                              static_cast<unsigned char>(digest[i]));
  auto r = lease.exec(kLockToken, {{std::to_string(key)}});
  if (!r) return r.error();
  return {};
}

Result<std::optional<FileEntry>> reservationAtRecord(Lease& lease, const std::string& digest,
                                                     std::chrono::system_clock::time_point now) {
  auto r = lease.exec(kReservedAtRecord, {{digest, true}, {std::to_string(micros(now))}});
  if (!r) return r.error();
  if (pqApi().ntuples(r->get()) == 0) return std::optional<FileEntry>();
  const auto& pq = pqApi();
  return std::optional<FileEntry>(FileEntry{std::string(kResumablePrefix) + maskToken(pq.getvalue(r->get(), 0, 0)),
                                            fromMicros(toInt64(pq.getvalue(r->get(), 0, 2))),
                                            toInt64(pq.getvalue(r->get(), 0, 1)), pq.getvalue(r->get(), 0, 3)});
}

Result<void> dropCompleted(Lease& lease, const std::string& digest, std::chrono::system_clock::time_point now) {
  auto r = lease.exec(kDropCompleted, {{digest, true}, {std::to_string(micros(now))}});
  if (!r) return r.error();
  return {};
}

}  // namespace qs::transfer::pg
