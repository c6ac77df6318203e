#pragma once
// The PostgreSQL store's connections: a bounded pool that opens them on demand, backs off after a failed
// connect, and tells the operator once when the database becomes unavailable and once when it is back.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/shared_library.h"

struct pg_conn;
struct pg_result;

namespace qs {
class EventLog;
}

namespace qs::transfer::pg {

// A statement's parameter: text, or bytes sent as they are.
struct Param {
  std::string value;
  bool binary = false;
};
struct ResultDeleter {
  void operator()(pg_result* r) const;
};
using PgResult = std::unique_ptr<pg_result, ResultDeleter>;

struct PoolSettings {
  std::string uri;                       // a libpq connection URI or key=value string
  std::size_t connections = 4;           // at most this many open at once
  std::chrono::milliseconds firstRetry{500};       // after a failed connect, calls fail at once for this long,
  std::chrono::milliseconds longestRetry{30'000};  // doubling up to this
  int connectTimeoutSeconds = 5;
  int statementTimeoutMs = 15'000;
};

// When the next connect may be tried: right away at first; after a failure, firstRetry later, each further
// failure doubling the wait up to longestRetry; a success starts over. Plain value, not thread-safe.
class RetryBackoff {
 public:
  RetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest) : first_(first), longest_(longest) {}
  bool due(std::chrono::steady_clock::time_point now) const { return now >= retryAt_; }
  void failed(std::chrono::steady_clock::time_point now);
  void succeeded();

 private:
  std::chrono::milliseconds first_, longest_;
  std::chrono::milliseconds delay_{0};
  std::chrono::steady_clock::time_point retryAt_{};
};

class Pool {
  class Connection;

 public:
  // Loads libpq for as long as the pool lives; connects only when a call needs a connection.
  Pool(PoolSettings settings, EventLog& log);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection borrowed from the pool; back to it when done, or closed when it broke or was discarded.
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> conn, bool fresh);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // MayRetry: a broken connection is not yet an outage; the caller tries once more on a fresh one.
    enum class Attempt { Last, MayRetry };
    // A failed statement's error has the database's words as its detail: PgStoreErrc::ConnectionLost when the
    // connection broke, StatementFailed when the database refused it. Either way it counts as an outage
    // (unless MayRetry on a broken connection), and a success as the database being available.
    Result<PgResult> exec(const char* sql, const std::vector<Param>& params, Attempt attempt = Attempt::Last);
    // Several statements in one string, without parameters.
    Result<PgResult> execScript(const char* sql);
    bool broken() const;
    // Opened for this lease, never handed out before: its session is set up, the rest is the caller's.
    bool fresh() const { return fresh_; }
    // Closed instead of going back to the pool: a connection whose set-up failed is never handed out.
    void discard();
    // Counts why as an outage (logged if it starts one) and returns it.
    Error outage(Error why);

   private:
    Result<PgResult> check(PgResult r, Attempt attempt);

    Pool* pool_;
    std::unique_ptr<Connection> conn_;
    bool fresh_;
  };

  // A pooled connection, or with fresh a newly opened one (its session set up). Fails at once, without
  // trying, while a connect that failed is not yet due again; waits for a free connection no longer than a
  // statement and a connect can take.
  Result<Lease> acquire(bool fresh = false);
  // Closes the idle connections: after one was found broken, the others most likely lead to the same server
  // process, which is gone.
  void dropIdle();

 private:
  // A pooled connection when one is idle (and not fresh), else an empty one: a place in the pool taken for a
  // connection to be opened.
  Result<std::unique_ptr<Connection>> takeSlot(bool fresh);
  // Opens a connection in a slot takeSlot gave, and sets up its session.
  Result<Lease> connect();
  void release(std::unique_ptr<Connection> conn);
  void noteOutage(const std::string& why);
  void noteRecovery();

  const PoolSettings settings_;
  EventLog& log_;
  SharedLibrary::Lease libpq_;  // declared before the connections, so it goes after them
  Error libpqError_;            // why there is no libpq

  std::mutex mutex_;  // guards what follows
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle or leased, or being connected
  RetryBackoff backoff_;
  Error lastFailure_;  // of the last connect, returned while the next is not due
  bool down_ = false;
};

using Lease = Pool::Lease;

}  // namespace qs::transfer::pg
