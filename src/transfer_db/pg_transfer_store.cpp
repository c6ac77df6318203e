#include "transfer_db/pg_transfer_store.h"

#include <cstring>
#include <optional>
#include <utility>

#include "core/event_log.h"
#include "core/format.h"
#include "transfer_db/pg_reservation.h"
#include "transfer_db/pg_statement.h"
#include "transfer_db/pg_text.h"
#include "transfer_db/pq_api.h"
#include "transfer_db/stored_file.h"

namespace qs::transfer {
namespace {

using std::chrono::system_clock;

// The columns every row is read with, in this order.
#define QS_ROW_COLUMNS \
  "token, disk_filename, (extract(epoch from upload_time) * 1000000)::int8, file_size, remote_ip"
#define QS_EXPIRED "upload_time < now() - interval '24 hours'"

constexpr const char* kCheckConflict =
    "WITH released AS (DELETE FROM qs_transfers WHERE token_hash = $1 AND " QS_EXPIRED
    " RETURNING disk_filename) "
    "SELECT false, disk_filename, NULL, NULL, NULL, NULL FROM released "
    "UNION ALL SELECT true, " QS_ROW_COLUMNS " FROM qs_transfers WHERE token_hash = $1 AND NOT (" QS_EXPIRED ")";

// Inserts, or takes the token over from an expired transfer; a live one keeps it and nothing is written.
// The prior name is read from the statement's snapshot: if it was taken over, that transfer is gone.
constexpr const char* kRecord =
    "WITH prior AS (SELECT disk_filename FROM qs_transfers WHERE token_hash = $1), "
    "written AS (INSERT INTO qs_transfers (token_hash, token, disk_filename, file_size, remote_ip) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (token_hash) DO UPDATE SET token = excluded.token, "
    "disk_filename = excluded.disk_filename, upload_time = now(), file_size = excluded.file_size, "
    "remote_ip = excluded.remote_ip WHERE qs_transfers." QS_EXPIRED " RETURNING 1) "
    "SELECT (SELECT count(*) FROM written), (SELECT disk_filename FROM prior)";

constexpr const char* kHolder = "SELECT " QS_ROW_COLUMNS " FROM qs_transfers WHERE token_hash = $1";
constexpr const char* kLookup = "SELECT " QS_ROW_COLUMNS " FROM qs_transfers WHERE token_hash = $1 AND token = $2";
constexpr const char* kRemoveIfNames = "DELETE FROM qs_transfers WHERE token_hash = $1 AND disk_filename = $2";
constexpr const char* kTakeExpired =
    "DELETE FROM qs_transfers WHERE " QS_EXPIRED " RETURNING " QS_ROW_COLUMNS
    ", (extract(epoch from now() - upload_time) * 1000000)::int8";
constexpr const char* kReferenced = "SELECT disk_filename FROM qs_transfers";
constexpr const char* kListAll = "SELECT " QS_ROW_COLUMNS " FROM qs_transfers";
constexpr const char* kTakeAll = "DELETE FROM qs_transfers RETURNING " QS_ROW_COLUMNS;
// A claim that has run out is anyone's; a claimant asking again (its first answer lost) keeps its own.
constexpr const char* kClaim =
    "INSERT INTO qs_delivery_claims (token_hash, claimant, expires_at) "
    "VALUES ($1, $2, now() + $3::int8 * interval '1 millisecond') "
    "ON CONFLICT (token_hash) DO UPDATE SET claimant = excluded.claimant, expires_at = excluded.expires_at "
    "WHERE qs_delivery_claims.expires_at <= now() OR qs_delivery_claims.claimant = excluded.claimant RETURNING 1";
constexpr const char* kRenewClaim =
    "UPDATE qs_delivery_claims SET expires_at = now() + $3::int8 * interval '1 millisecond' "
    "WHERE token_hash = $1 AND claimant = $2";
constexpr const char* kDropLapsedClaims = "DELETE FROM qs_delivery_claims WHERE expires_at < now() - interval '1 hour'";
constexpr const char* kReleaseClaim = "DELETE FROM qs_delivery_claims WHERE token_hash = $1 AND claimant = $2";
constexpr const char* kImport =
    "INSERT INTO qs_transfers (token_hash, token, disk_filename, upload_time, file_size, remote_ip) "
    "VALUES ($1, $2, $3, to_timestamp($4::float8 / 1000000), $5, $6) ON CONFLICT (token_hash) DO NOTHING";

// libpq's functions: the store's pool holds the library for as long as the store lives.
const PqApi& pq() { return pqApi(); }

using pg::Param;
using pg::PgResult;
using pg::toInt64;
using pg::tokenDigest;

}  // namespace

namespace {

FileEntry entryOf(const PGresult* r, int row, int first) {
  FileEntry e;
  e.DiskFilename = pq().getvalue(r, row, first + 1);
  e.UploadTime = system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::microseconds(toInt64(pq().getvalue(r, row, first + 2)))));
  e.FileSize = toInt64(pq().getvalue(r, row, first + 3));
  e.RemoteIP = pq().getvalue(r, row, first + 4);
  return e;
}

}  // namespace

std::string redactedDatabaseUri(const std::string& uri) {
  std::string out = uri;
  // userinfo: scheme://user:password@host
  if (const auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto at = out.find('@', start);
    const auto slash = out.find('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      const auto colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... as a URI parameter or a key=value pair
  for (std::size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
    if (pos > 0 && std::strchr("?& \t", out[pos - 1]) == nullptr) {
      pos += 9;
      continue;
    }
    const auto valueStart = pos + 9;
    auto valueEnd = out.find_first_of("& \t", valueStart);
    if (valueEnd == std::string::npos) valueEnd = out.size();
    out.replace(valueStart, valueEnd - valueStart, "***");
    pos = valueStart + 3;
  }
  return out;
}

PgTransferStore::PgTransferStore(PgStoreSettings settings, EventLog& log)
    : settings_(std::move(settings)), log_(log), pool_(settings_, log_) {}

PgTransferStore::~PgTransferStore() = default;

Result<void> PgTransferStore::open() {
  auto lease = acquire();
  if (!lease) return lease.error();
  return {};
}

Result<pg::Lease> PgTransferStore::acquire(bool fresh) { return pg::acquireReady(pool_, schema_, fresh); }

Result<PgResult> PgTransferStore::run(const char* sql, const std::vector<Param>& params, bool* firstBroke) {
  return pg::runStatement(pool_, schema_, sql, params, firstBroke);
}

Result<ConflictCheck> PgTransferStore::checkConflict(const std::string& token, system_clock::time_point) {
  auto r = run(kCheckConflict, {{tokenDigest(token), true}});
  if (!r) return r.error();
  ConflictCheck check;
  for (int row = 0; row < pq().ntuples(r->get()); ++row) {
    const bool live = pq().getvalue(r->get(), row, 0)[0] == 't';
    if (!live) {
      std::string name = pq().getvalue(r->get(), row, 1);
      if (isStoredName(name)) check.releasedFile = std::move(name);
    } else {
      check.holder = entryOf(r->get(), row, 1);
    }
  }
  return check;
}

Result<RecordOutcome> PgTransferStore::record(const std::string& token, const FileEntry& entry) {
  const std::string digest = tokenDigest(token);
  bool broke = false;
  RecordOutcome out;
  std::optional<FileEntry> reserved;
  PgResult written;
  // Under the token's lock, so that an upload in progress created on another server at the same moment is
  // either seen here or sees this transfer.
  auto body = [&](pg::Lease& lease) -> Result<void> {
    reserved.reset();
    if (auto locked = pg::lockToken(lease, digest); !locked) return locked.error();
    auto held = pg::reservationAtRecord(lease, digest, entry.UploadTime);
    if (!held) return held.error();
    if ((reserved = std::move(*held))) return {};
    auto r = lease.exec(kRecord, {{digest, true},
                                  {token},
                                  {entry.DiskFilename},
                                  {std::to_string(entry.FileSize)},
                                  {entry.RemoteIP}});
    if (!r) return r.error();
    if (toInt64(pq().getvalue(r->get(), 0, 0)) == 1) {
      if (auto dropped = pg::dropCompleted(lease, digest, entry.UploadTime); !dropped) return dropped.error();
    }
    written = std::move(*r);
    return {};
  };
  auto done = pg::inTransaction(pool_, schema_, body, &broke);
  if (!done) {
    // The transaction failed and wrote nothing, unless a connection broke where it may have gone through (on
    // COMMIT, or on the second try): then the row may name this upload, and only a read could tell.
    if (!broke) return done.error();
    out.undetermined = true;
    return out;
  }
  if (reserved) {
    out.holder = std::move(reserved);
    return out;
  }
  const PgResult& r = written;
  out.recorded = toInt64(pq().getvalue(r.get(), 0, 0)) == 1;
  const bool hadRow = !pq().getisnull(r.get(), 0, 1);
  const std::string prior = hadRow ? pq().getvalue(r.get(), 0, 1) : std::string();
  if (out.recorded) {
    if (hadRow && isStoredName(prior) && prior != entry.DiskFilename) out.releasedFile = prior;
    return out;
  }
  // The live row is this upload's own: an earlier call recorded it and lost its answer (what it took the token
  // over from, if anything, is left to the orphan rule).
  if (hadRow && prior == entry.DiskFilename) {
    out.recorded = true;
    return out;
  }
  // Another server's upload holds the token; who it was is only for the log line.
  auto holder = run(kHolder, {{digest, true}});
  if (holder && pq().ntuples(holder->get()) == 1) out.holder = entryOf(holder->get(), 0, 0);
  return out;
}

Result<std::optional<FileEntry>> PgTransferStore::lookup(const std::string& token) {
  auto r = run(kLookup, {{tokenDigest(token), true}, {token}});
  if (!r) return r.error();
  if (pq().ntuples(r->get()) != 1) return std::optional<FileEntry>();
  FileEntry e = entryOf(r->get(), 0, 0);
  // The rows are outside input: a name that could lead anywhere but to a payload file is never used.
  if (!isStoredName(e.DiskFilename)) {
    log_.logf("DB-ERROR", "Entry %s left out: stored name is not a payload file name", maskToken(token).c_str());
    return std::optional<FileEntry>();
  }
  return std::optional<FileEntry>(std::move(e));
}

Result<bool> PgTransferStore::removeIfNames(const std::string& token, const std::string& diskFilename) {
  bool broke = false;
  auto r = run(kRemoveIfNames, {{tokenDigest(token), true}, {diskFilename}}, &broke);
  if (!r) return r.error();
  // After a first attempt whose answer was lost, the row is gone either way: deleted by it, by this one or
  // by whoever else consumed the transfer, each of which leaves the payload to be removed.
  return broke || std::strcmp(pq().cmdTuples(r->get()), "0") != 0;
}

Result<std::vector<ExpiredTransfer>> PgTransferStore::takeExpired(system_clock::time_point) {
  auto r = run(kTakeExpired, {});
  if (!r) return r.error();
  // Claims that ran out stay only where their server died or could not release them; whoever claims the
  // token next overwrites them, and the cleanup takes the rest.
  run(kDropLapsedClaims, {});
  std::vector<ExpiredTransfer> out;
  for (int row = 0; row < pq().ntuples(r->get()); ++row) {
    ExpiredTransfer t{pq().getvalue(r->get(), row, 0), entryOf(r->get(), row, 0),
                      std::chrono::microseconds(toInt64(pq().getvalue(r->get(), row, 5)))};
    if (!isStoredName(t.entry.DiskFilename)) {
      // The row is gone; whatever its name pointed at stays untouched.
      log_.logf("DB-ERROR", "Entry %s left out: stored name is not a payload file name", maskToken(t.token).c_str());
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::set<std::string>> PgTransferStore::referencedNames() {
  auto r = run(kReferenced, {});
  if (!r) return r.error();
  std::set<std::string> names;
  for (int row = 0; row < pq().ntuples(r->get()); ++row) names.insert(pq().getvalue(r->get(), row, 0));
  return names;
}

namespace {
TransferTable tableOf(const PGresult* r, EventLog& log) {
  TransferTable table;
  for (int row = 0; row < pq().ntuples(r); ++row) {
    std::string token = pq().getvalue(r, row, 0);
    FileEntry e = entryOf(r, row, 0);
    if (!isStoredName(e.DiskFilename)) {
      log.logf("DB-ERROR", "Entry %s left out: stored name is not a payload file name", maskToken(token).c_str());
      continue;
    }
    table.emplace(std::move(token), std::move(e));
  }
  return table;
}
}  // namespace

Result<TransferTable> PgTransferStore::listAll() {
  auto r = run(kListAll, {});
  if (!r) return r.error();
  return tableOf(r->get(), log_);
}

Result<TransferTable> PgTransferStore::takeAll() {
  auto r = run(kTakeAll, {});
  if (!r) return r.error();
  return tableOf(r->get(), log_);
}

Result<bool> PgTransferStore::claimDelivery(const std::string& token, const std::string& claimant) {
  auto r = run(kClaim, {{tokenDigest(token), true}, {claimant}, {std::to_string(settings_.claimLease.count())}});
  if (!r) return r.error();
  return pq().ntuples(r->get()) == 1;
}

Result<bool> PgTransferStore::renewDelivery(const std::string& token, const std::string& claimant) {
  auto r = run(kRenewClaim, {{tokenDigest(token), true}, {claimant}, {std::to_string(settings_.claimLease.count())}});
  if (!r) return r.error();
  return std::strcmp(pq().cmdTuples(r->get()), "0") != 0;
}

Result<bool> PgTransferStore::releaseDelivery(const std::string& token, const std::string& claimant) {
  auto r = run(kReleaseClaim, {{tokenDigest(token), true}, {claimant}});
  if (!r) return r.error();
  return std::strcmp(pq().cmdTuples(r->get()), "0") != 0;
}

Result<bool> PgTransferStore::importEntry(const std::string& token, const FileEntry& entry) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(entry.UploadTime.time_since_epoch());
  auto r = run(kImport, {{tokenDigest(token), true},
                         {token},
                         {entry.DiskFilename},
                         {std::to_string(micros.count())},
                         {std::to_string(entry.FileSize)},
                         {entry.RemoteIP}});
  if (!r) return r.error();
  return std::strcmp(pq().cmdTuples(r->get()), "0") != 0;
}

}  // namespace qs::transfer
