#include "transfer_db/pg_transfer_store.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "core/event_log.h"
#include "core/format.h"
#include "transfer_db/pq_api.h"
#include "transfer_db/stored_file.h"

namespace qs::transfer {
namespace {

using std::chrono::system_clock;

// Held while the table is created, so servers starting together do not race on the catalog.
constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7130627343071517)";
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7130627343071517)";
// The claims table came later as a table of its own, which servers that know nothing of it never touch: the
// version stays, so those servers still start against a table this one has set up.
constexpr int kSchemaVersion = 1;

// One transaction: committed before the lock is given up.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE IF NOT EXISTS qs_schema_version (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS qs_transfers (
  token_hash    bytea       PRIMARY KEY,
  token         text        NOT NULL,
  disk_filename text        NOT NULL,
  upload_time   timestamptz NOT NULL DEFAULT now(),
  file_size     bigint      NOT NULL,
  remote_ip     text        NOT NULL
);
CREATE INDEX IF NOT EXISTS qs_transfers_upload_time ON qs_transfers (upload_time);
CREATE TABLE IF NOT EXISTS qs_delivery_claims (
  token_hash bytea       PRIMARY KEY,
  claimant   text        NOT NULL,
  expires_at timestamptz NOT NULL
);
INSERT INTO qs_schema_version (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM qs_schema_version);
SELECT max(version) FROM qs_schema_version;
)sql";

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

std::string tokenDigest(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

// libpq's message on one line: its line breaks and indents become single spaces.
std::string trimmed(const char* text) {
  std::string s;
  for (const char* p = text ? text : ""; *p; ++p) {
    const bool blank = *p == '\n' || *p == '\t' || *p == '\r' || *p == ' ';
    if (!blank) s += *p;
    else if (!s.empty() && s.back() != ' ') s += ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s.empty() ? std::string("unknown error") : s;
}

// libpq's functions: the store holds the library for as long as it lives.
const PqApi& pq() { return pqApi(); }

std::int64_t toInt64(const char* text) {
  std::int64_t v = 0;
  if (text) std::from_chars(text, text + std::strlen(text), v);
  return v;
}

using pg_detail::Param;
using pg_detail::PgResult;

}  // namespace

void pg_detail::ResultDeleter::operator()(pg_result* r) const { pq().clear(r); }

class PgTransferStore::Connection {
 public:
  explicit Connection(PGconn* c) : conn(c) {}
  ~Connection() { pq().finish(conn); }
  PGconn* conn;
};

// A connection borrowed from the pool; back to it when done, or closed when it broke.
class PgTransferStore::Lease {
 public:
  Lease(PgTransferStore& store, std::unique_ptr<Connection> conn) : store_(&store), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept : store_(std::exchange(other.store_, nullptr)), conn_(std::move(other.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (!store_) return;
    if (conn_ && pq().status(conn_->conn) != CONNECTION_OK) conn_.reset();
    store_->release(std::move(conn_));
  }

  // MayRetry: a broken connection is not yet an outage; the caller tries once more on a fresh one.
  enum class Attempt { Last, MayRetry };

  Result<PgResult> exec(const char* sql, const std::vector<Param>& params, Attempt attempt = Attempt::Last) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      values.push_back(p.value.c_str());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    PgResult r(pq().execParams(conn_->conn, sql, static_cast<int>(params.size()), nullptr, values.data(),
                               lengths.data(), formats.data(), 0));
    return check(std::move(r), attempt);
  }

  Result<PgResult> execScript(const char* sql) { return check(PgResult(pq().exec(conn_->conn, sql)), Attempt::Last); }
  PGconn* conn() const { return conn_->conn; }
  bool broken() const { return pq().status(conn_->conn) != CONNECTION_OK; }
  // Closed instead of going back to the pool: a connection whose set-up failed is never handed out.
  void discard() { conn_.reset(); }

 private:
  Result<PgResult> check(PgResult r, Attempt attempt) {
    const auto status = r ? pq().resultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      store_->noteRecovery();
      return r;
    }
    std::string why = trimmed(r ? pq().resultErrorMessage(r.get()) : pq().errorMessage(conn_->conn));
    if (why == "unknown error") why = trimmed(pq().errorMessage(conn_->conn));
    if (attempt == Attempt::Last || !broken()) store_->noteOutage(why);
    return Error{Unclassified{}, why};
  }

  PgTransferStore* store_;
  std::unique_ptr<Connection> conn_;
};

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

PgTransferStore::PgTransferStore(PgStoreSettings settings, EventLog& log) : settings_(std::move(settings)), log_(log) {
  if (auto lease = leasePq())
    libpq_ = std::move(*lease);
  else
    libpqError_ = lease.error().message();
}

PgTransferStore::~PgTransferStore() = default;

std::optional<Error> PgTransferStore::open() {
  auto lease = acquire();
  if (!lease) return lease.error();
  return std::nullopt;
}

void PgTransferStore::noteOutage(const std::string& why) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !down_;
    down_ = true;
  }
  if (first) log_.logf("DB-ERROR", "Transfer database unavailable: %s", why.c_str());
}

void PgTransferStore::noteRecovery() {
  bool wasDown = false;
  {
    std::lock_guard lock(mutex_);
    wasDown = down_;
    down_ = false;
  }
  if (wasDown) log_.log("DB", "Transfer database available again.");
}

void PgTransferStore::release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mutex_);
    if (conn) idle_.push_back(std::move(conn));
    else --open_;
  }
  freed_.notify_one();
}

void PgTransferStore::dropIdle() {
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
    open_ -= dropped.size();
  }
  freed_.notify_all();
  dropped.clear();  // closing may write to the socket: outside the lock
}

Result<PgTransferStore::Lease> PgTransferStore::acquire(bool fresh) {
  if (!libpq_.held()) return Error{Unclassified{}, libpqError_};
  std::unique_ptr<Connection> replaced;
  {
    std::unique_lock lock(mutex_);
    // Every lease ends within the statement and connect bounds; a wait longer than both means the pool is
    // stuck, and the request is better answered than held.
    const auto bound = std::chrono::milliseconds(settings_.statementTimeoutMs) +
                       std::chrono::seconds(settings_.connectTimeoutSeconds) + std::chrono::seconds(5);
    if (!freed_.wait_for(lock, bound, [&] { return !idle_.empty() || open_ < settings_.connections; }))
      return Error{Unclassified{}, "no database connection became free"};
    if (!idle_.empty() && !fresh) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      return Lease(*this, std::move(conn));
    }
    // Waiting on a database that just refused would only pile requests up: they fail at once until the
    // next attempt is due.
    if (std::chrono::steady_clock::now() < retryAt_) return Error{Unclassified{}, lastFailure_};
    if (open_ < settings_.connections) {
      ++open_;
    } else {
      // A full pool: a fresh connection takes an idle one's place.
      replaced = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  replaced.reset();

  const std::string timeout = std::to_string(settings_.connectTimeoutSeconds);
  // Later entries win, so what the operator's URI says about the timeout stands.
  // A database behind a dead network would otherwise hold a call for as long as TCP retransmits.
  const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "tcp_user_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "10", "5", "3", "30000", "quillsparrow-server", settings_.uri.c_str(),
                          nullptr};
  auto conn = std::make_unique<Connection>(pq().connectdbParams(keys, values, 1));
  std::optional<std::string> failure;
  if (!conn->conn || pq().status(conn->conn) != CONNECTION_OK) {
    failure = trimmed(conn->conn ? pq().errorMessage(conn->conn) : "out of memory");
  } else if (pq().setClientEncoding(conn->conn, "UTF8") != 0) {
    failure = trimmed(pq().errorMessage(conn->conn));
  }
  if (failure) {
    {
      std::lock_guard lock(mutex_);
      --open_;
      retryDelay_ = retryDelay_.count() == 0 ? settings_.firstRetry : std::min(retryDelay_ * 2, settings_.longestRetry);
      retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
      lastFailure_ = *failure;
    }
    freed_.notify_one();
    noteOutage(*failure);
    return Error{Unclassified{}, *failure};
  }
  {
    std::lock_guard lock(mutex_);
    retryDelay_ = std::chrono::milliseconds(0);
    retryAt_ = {};
  }

  Lease lease(*this, std::move(conn));
  // The server's notices (a table that already exists) are no news to an operator.
  pq().setNoticeProcessor(lease.conn(), [](void*, const char*) {}, nullptr);
  const std::string setTimeout = "SET client_min_messages = warning; SET statement_timeout = " +
                                 std::to_string(settings_.statementTimeoutMs);
  auto failed = [&lease](Error e) -> Result<Lease> {
    lease.discard();
    return e;
  };
  if (auto r = lease.execScript(setTimeout.c_str()); !r) return failed(r.error());

  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    ready = schemaReady_;
  }
  if (!ready) {
    if (auto r = lease.execScript(kSchemaLock); !r) return failed(r.error());
    auto created = lease.execScript(kCreateSchema);
    auto unlocked = lease.execScript(kSchemaUnlock);
    if (!created) return failed(created.error());  // closing the session gives the lock up in any case
    if (!unlocked) return failed(unlocked.error());
    const int version = static_cast<int>(toInt64(pq().getvalue(created->get(), 0, 0)));
    if (version > kSchemaVersion) {
      const std::string why = sformat("the transfer table has schema version %d; this server knows only %d",
                                      version, kSchemaVersion);
      noteOutage(why);
      return failed(Error{Unclassified{}, why});
    }
    std::lock_guard lock(mutex_);
    schemaReady_ = true;
  }
  return lease;
}

Result<PgResult> PgTransferStore::run(const char* sql, const std::vector<Param>& params, bool* firstBroke) {
  {
    auto lease = acquire();
    if (!lease) return lease.error();
    auto r = lease->exec(sql, params, Lease::Attempt::MayRetry);
    if (r || !lease->broken()) return r;
  }  // the broken connection is closed here
  if (firstBroke) *firstBroke = true;
  dropIdle();
  auto lease = acquire(/*fresh=*/true);
  if (!lease) return lease.error();
  return lease->exec(sql, params);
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
  auto r = run(kRecord,
               {{digest, true}, {token}, {entry.DiskFilename}, {std::to_string(entry.FileSize)}, {entry.RemoteIP}},
               &broke);
  RecordOutcome out;
  if (!r) {
    // The statement's own transaction failed and wrote nothing, unless the first attempt went out on a
    // connection that broke: then the row may name this upload, and only a read could tell.
    if (!broke) return r.error();
    out.undetermined = true;
    return out;
  }
  out.recorded = toInt64(pq().getvalue(r->get(), 0, 0)) == 1;
  const bool hadRow = !pq().getisnull(r->get(), 0, 1);
  const std::string prior = hadRow ? pq().getvalue(r->get(), 0, 1) : std::string();
  if (out.recorded) {
    if (hadRow && isStoredName(prior) && prior != entry.DiskFilename) out.releasedFile = prior;
    return out;
  }
  // The live row is this upload's own: the first attempt was written before its connection broke (what it
  // took the token over from, if anything, is left to the orphan rule).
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
