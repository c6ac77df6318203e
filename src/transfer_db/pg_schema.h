#pragma once
// The PostgreSQL store's tables: created where missing, once per store, by the first fresh connection that
// gets through; and refused when a newer server set them up.
#include <atomic>

#include "core/result.h"
#include "transfer_db/pg_pool.h"

namespace qs::transfer::pg {

class Schema {
 public:
  // Creates what is missing under an advisory lock, so servers starting together do not race on the catalog.
  // Fails with the statement's error, or PgStoreErrc::SchemaTooNew (counted as an outage); the lease is then
  // the caller's to discard. Nothing is sent once it has succeeded. Thread-safe.
  Result<void> ensure(Lease& lease);

 private:
  std::atomic<bool> ready_{false};
};

}  // namespace qs::transfer::pg
