#pragma once
// What the shared transfer table and the shared uploads in progress agree on: how a token is keyed and locked,
// and when an upload in progress reserves its token against a transfer being recorded.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "transfer_db/pg_pool.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer::pg {

// The SHA-256 of the token: the key of its rows in both tables.
std::string tokenDigest(const std::string& token);
// Microseconds since the epoch, as the uploads' rows keep their instants.
std::int64_t micros(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromMicros(std::int64_t us);

// Inside a transaction: held until it ends by whoever records a transfer of the token or creates an upload of
// it, so that the one that comes second sees what the first wrote.
Result<void> lockToken(Lease& lease, const std::string& digest);

// Inside a transaction holding the token's lock, as a transfer of the token is recorded at now: the live upload
// in progress that keeps it reserved, as the conflict line names it ("resumable_" and the masked id). One whose
// bytes have all arrived and whose completion is running does not: that completion is this very record.
Result<std::optional<FileEntry>> reservationAtRecord(Lease& lease, const std::string& digest,
                                                     std::chrono::system_clock::time_point now);
// In the same transaction, once the transfer is recorded: the completed upload's row goes with it, so that no
// crash between the two leaves the token reserved.
Result<void> dropCompleted(Lease& lease, const std::string& digest, std::chrono::system_clock::time_point now);

}  // namespace qs::transfer::pg

// The uploads' liveness as SQL, over the instant in microseconds given as the parameter n: an upload lives
// while a request holds its right to append, or until its expiry (24 hours from creation, 6 from its last byte).
#define QS_UPLOAD_HELD(n) "(lease_holder IS NOT NULL AND lease_expires_us >= " n ")"
#define QS_UPLOAD_UNEXPIRED(n) "(least(created_us + 86400000000, last_byte_us + 21600000000) >= " n ")"
#define QS_UPLOAD_LIVE(n) "(" QS_UPLOAD_HELD(n) " OR " QS_UPLOAD_UNEXPIRED(n) ")"
