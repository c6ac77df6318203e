#include "transfer_db/pg_schema.h"

#include "core/format.h"
#include "transfer_db/pg_text.h"
#include "transfer_db/pq_api.h"
#include "transfer_db/store_errors.h"

namespace qs::transfer::pg {
namespace {

// Held while the table is created, so servers starting together do not race on the catalog.
constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7130627343071517)";
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7130627343071517)";
// The claims and the resumable uploads' tables came later as tables of their own, which servers that know
// nothing of them never touch: the version stays, so those servers still start against a table this one has
// set up.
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
CREATE TABLE IF NOT EXISTS qs_resumable_uploads (
  id               text   PRIMARY KEY,
  token_hash       bytea  NOT NULL,
  token            text   NOT NULL,
  upload_length    bigint NOT NULL,
  upload_offset    bigint NOT NULL,
  created_us       bigint NOT NULL,
  last_byte_us     bigint NOT NULL,
  remote_ip        text   NOT NULL,
  lease_holder     text,
  lease_expires_us bigint NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS qs_resumable_uploads_token ON qs_resumable_uploads (token_hash);
INSERT INTO qs_schema_version (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM qs_schema_version);
SELECT max(version) FROM qs_schema_version;
)sql";

}  // namespace

Result<void> Schema::ensure(Lease& lease) {
  if (ready_.load()) return {};
  if (auto r = lease.execScript(kSchemaLock); !r) return r.error();
  auto created = lease.execScript(kCreateSchema);
  auto unlocked = lease.execScript(kSchemaUnlock);
  if (!created) return created.error();  // closing the session gives the lock up in any case
  if (!unlocked) return unlocked.error();
  const int version = static_cast<int>(toInt64(pqApi().getvalue(created->get(), 0, 0)));
  if (version > kSchemaVersion) {
    return lease.outage(Error{PgStoreErrc::SchemaTooNew,
                              sformat("the transfer table has schema version %d; this server knows only %d", version,
                                      kSchemaVersion)});
  }
  ready_.store(true);
  return {};
}

}  // namespace qs::transfer::pg
