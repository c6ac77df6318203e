#pragma once
// How the PostgreSQL stores run their statements: on a connection whose tables are set up, once more on a fresh
// connection when a pooled one turns out broken (the database restarted since it was pooled).
#include <functional>
#include <vector>

#include "core/result.h"
#include "transfer_db/pg_pool.h"
#include "transfer_db/pg_schema.h"

namespace qs::transfer::pg {

// A connection from the pool whose tables are known to be there: the first fresh connection sets them up.
Result<Lease> acquireReady(Pool& pool, Schema& schema, bool fresh = false);

// Runs one statement; when its connection turns out broken, runs it once more on a fresh connection.
// firstBroke: set when the first attempt broke, so the caller knows the statement may have taken effect.
Result<PgResult> runStatement(Pool& pool, Schema& schema, const char* sql, const std::vector<Param>& params,
                              bool* firstBroke = nullptr);

// Runs body between BEGIN and COMMIT on one connection. A connection found broken as the transaction begins
// (the database restarted since it was pooled) is replaced once by a fresh one. commitLost: set when the
// connection broke on COMMIT, so the transaction may have taken effect.
Result<void> inTransaction(Pool& pool, Schema& schema, const std::function<Result<void>(Lease&)>& body,
                           bool* commitLost = nullptr);

}  // namespace qs::transfer::pg
