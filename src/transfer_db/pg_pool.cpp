#include "transfer_db/pg_pool.h"

#include <algorithm>
#include <utility>

#include "core/event_log.h"
#include "metrics/metrics.h"
#include "transfer_db/pg_text.h"
#include "transfer_db/pq_api.h"
#include "transfer_db/store_errors.h"

namespace qs::transfer::pg {

// libpq's functions: the pool holds the library for as long as it lives, and every result goes before it.
void ResultDeleter::operator()(pg_result* r) const { pqApi().clear(r); }

class Pool::Connection {
 public:
  explicit Connection(PGconn* c) : conn(c) {}
  ~Connection() { pqApi().finish(conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  PGconn* conn;
};

void RetryBackoff::failed(std::chrono::steady_clock::time_point now) {
  delay_ = delay_.count() == 0 ? first_ : std::min(delay_ * 2, longest_);
  retryAt_ = now + delay_;
}

void RetryBackoff::succeeded() {
  delay_ = std::chrono::milliseconds(0);
  retryAt_ = {};
}

Pool::Lease::Lease(Pool& pool, std::unique_ptr<Connection> conn, bool fresh)
    : pool_(&pool), conn_(std::move(conn)), fresh_(fresh) {}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)), fresh_(other.fresh_) {}

Pool::Lease::~Lease() {
  if (!pool_) return;
  if (conn_ && pqApi().status(conn_->conn) != CONNECTION_OK) conn_.reset();
  pool_->release(std::move(conn_));
}

Result<PgResult> Pool::Lease::exec(const char* sql, const std::vector<Param>& params, Attempt attempt) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    values.push_back(p.value.c_str());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  PgResult r(pqApi().execParams(conn_->conn, sql, static_cast<int>(params.size()), nullptr, values.data(),
                                lengths.data(), formats.data(), 0));
  return check(std::move(r), attempt);
}

Result<PgResult> Pool::Lease::execScript(const char* sql) {
  return check(PgResult(pqApi().exec(conn_->conn, sql)), Attempt::Last);
}

bool Pool::Lease::broken() const { return pqApi().status(conn_->conn) != CONNECTION_OK; }

void Pool::Lease::discard() { conn_.reset(); }

Error Pool::Lease::outage(Error why) {
  pool_->noteOutage(why.message());
  return why;
}

Result<PgResult> Pool::Lease::check(PgResult r, Attempt attempt) {
  const auto status = r ? pqApi().resultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    pool_->noteRecovery();
    return r;
  }
  std::string why = oneLine(r ? pqApi().resultErrorMessage(r.get()) : pqApi().errorMessage(conn_->conn));
  if (why == "unknown error") why = oneLine(pqApi().errorMessage(conn_->conn));
  const Error failure{broken() ? PgStoreErrc::ConnectionLost : PgStoreErrc::StatementFailed, why};
  if (attempt == Attempt::Last || !broken()) pool_->noteOutage(why);
  return failure;
}

Pool::Pool(PoolSettings settings, EventLog& log)
    : settings_(std::move(settings)), log_(log), backoff_(settings_.firstRetry, settings_.longestRetry) {
  if (auto lease = leasePq())
    libpq_ = std::move(*lease);
  else
    libpqError_ = Error{PgStoreErrc::NoLibrary, lease.error().message()};
}

Pool::~Pool() = default;

void Pool::noteOutage(const std::string& why) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !down_;
    down_ = true;
    metrics::process().storeOutage.store(1, std::memory_order_relaxed);  // under the lock: ordered with recovery
  }
  metrics::process().storeErrors.add();
  if (first) log_.logf("DB-ERROR", "Transfer database unavailable: %s", why.c_str());
}

void Pool::noteRecovery() {
  bool wasDown = false;
  {
    std::lock_guard lock(mutex_);
    wasDown = down_;
    down_ = false;
    metrics::process().storeOutage.store(0, std::memory_order_relaxed);
  }
  if (wasDown) log_.log("DB", "Transfer database available again.");
}

void Pool::release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mutex_);
    if (conn) idle_.push_back(std::move(conn));
    else --open_;
  }
  freed_.notify_one();
}

void Pool::dropIdle() {
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
    open_ -= dropped.size();
  }
  freed_.notify_all();
  dropped.clear();  // closing may write to the socket: outside the lock
}

Result<Pool::Lease> Pool::acquire(bool fresh) {
  if (!libpq_.held()) return libpqError_;
  auto slot = takeSlot(fresh);
  if (!slot) return slot.error();
  if (*slot) return Lease(*this, std::move(*slot), /*fresh=*/false);
  return connect();
}

Result<std::unique_ptr<Pool::Connection>> Pool::takeSlot(bool fresh) {
  std::unique_ptr<Connection> replaced;
  {
    std::unique_lock lock(mutex_);
    // Every lease ends within the statement and connect bounds; a wait longer than both means the pool is
    // stuck, and the request is better answered than held.
    const auto bound = std::chrono::milliseconds(settings_.statementTimeoutMs) +
                       std::chrono::seconds(settings_.connectTimeoutSeconds) + std::chrono::seconds(5);
    if (!freed_.wait_for(lock, bound, [&] { return !idle_.empty() || open_ < settings_.connections; }))
      return Error{PgStoreErrc::NoConnectionFree};
    if (!idle_.empty() && !fresh) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    // Waiting on a database that just refused would only pile requests up: they fail at once until the
    // next attempt is due.
    if (!backoff_.due(std::chrono::steady_clock::now())) return lastFailure_;
    if (open_ < settings_.connections) {
      ++open_;
    } else {
      // A full pool: a fresh connection takes an idle one's place.
      replaced = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  replaced.reset();  // closing may write to the socket: outside the lock
  return std::unique_ptr<Connection>();
}

Result<Pool::Lease> Pool::connect() {
  const std::string timeout = std::to_string(settings_.connectTimeoutSeconds);
  // Later entries win, so what the operator's URI says about the timeout stands.
  // A database behind a dead network would otherwise hold a call for as long as TCP retransmits.
  const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "tcp_user_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "10", "5", "3", "30000", "quillsparrow-server", settings_.uri.c_str(),
                          nullptr};
  auto conn = std::make_unique<Connection>(pqApi().connectdbParams(keys, values, 1));
  Result<void> connected;
  if (!conn->conn || pqApi().status(conn->conn) != CONNECTION_OK) {
    connected =
        Error{PgStoreErrc::Unreachable, oneLine(conn->conn ? pqApi().errorMessage(conn->conn) : "out of memory")};
  } else if (pqApi().setClientEncoding(conn->conn, "UTF8") != 0) {
    connected = Error{PgStoreErrc::Unreachable, oneLine(pqApi().errorMessage(conn->conn))};
  }
  if (!connected) {
    conn.reset();
    {
      std::lock_guard lock(mutex_);
      --open_;
      backoff_.failed(std::chrono::steady_clock::now());
      lastFailure_ = connected.error();
    }
    freed_.notify_one();
    noteOutage(connected.error().message());
    return connected.error();
  }
  {
    std::lock_guard lock(mutex_);
    backoff_.succeeded();
  }

  // The server's notices (a table that already exists) are no news to an operator.
  pqApi().setNoticeProcessor(conn->conn, [](void*, const char*) {}, nullptr);
  Lease lease(*this, std::move(conn), /*fresh=*/true);
  const std::string session = "SET client_min_messages = warning; SET statement_timeout = " +
                              std::to_string(settings_.statementTimeoutMs);
  if (auto r = lease.execScript(session.c_str()); !r) {
    lease.discard();
    return r.error();
  }
  return lease;
}

}  // namespace qs::transfer::pg
