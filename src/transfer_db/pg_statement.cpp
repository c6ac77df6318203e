#include "transfer_db/pg_statement.h"

#include "transfer_db/store_errors.h"

namespace qs::transfer::pg {

Result<Lease> acquireReady(Pool& pool, Schema& schema, bool fresh) {
  auto lease = pool.acquire(fresh);
  if (!lease) return lease.error();
  // Only a fresh connection can meet tables not yet set up: a pooled one was fresh once and got through.
  if (lease->fresh()) {
    if (auto ready = schema.ensure(*lease); !ready) {
      lease->discard();
      return ready.error();
    }
  }
  return lease;
}

Result<PgResult> runStatement(Pool& pool, Schema& schema, const char* sql, const std::vector<Param>& params,
                              bool* firstBroke) {
  {
    auto lease = acquireReady(pool, schema);
    if (!lease) return lease.error();
    auto r = lease->exec(sql, params, Lease::Attempt::MayRetry);
    if (r || !lease->broken()) return r;
  }  // the broken connection is closed here
  if (firstBroke) *firstBroke = true;
  pool.dropIdle();
  auto lease = acquireReady(pool, schema, /*fresh=*/true);
  if (!lease) return lease.error();
  return lease->exec(sql, params);
}

Result<void> inTransaction(Pool& pool, Schema& schema, const std::function<Result<void>(Lease&)>& body,
                           bool* commitLost) {
  for (bool fresh : {false, true}) {
    auto lease = acquireReady(pool, schema, fresh);
    if (!lease) return lease.error();
    // Broken before COMMIT, the transaction wrote nothing and runs once more on a fresh connection; the second
    // time, or on COMMIT, the caller is told it may have taken effect (as a lone statement's caller is).
    auto retry = [&] {
      if (!fresh) {
        pool.dropIdle();
        return true;
      }
      if (commitLost) *commitLost = true;
      return false;
    };
    auto begun = lease->exec("BEGIN", {}, fresh ? Lease::Attempt::Last : Lease::Attempt::MayRetry);
    if (!begun) {
      if (lease->broken() && retry()) continue;
      return begun.error();
    }
    if (auto done = body(*lease); !done) {
      if (!lease->broken()) {
        lease->exec("ROLLBACK", {});
        return done.error();
      }
      if (retry()) continue;
      return done.error();
    }
    auto committed = lease->exec("COMMIT", {});
    if (!committed && commitLost && lease->broken()) *commitLost = true;
    if (!committed) return committed.error();
    return {};
  }
  return Error{PgStoreErrc::ConnectionLost};
}

}  // namespace qs::transfer::pg
