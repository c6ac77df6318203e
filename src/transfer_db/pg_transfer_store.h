#pragma once
// The transfer table in PostgreSQL, shared by every server that names the same database: each operation is
// one statement, so servers never act on a state another one has changed, and ages come from the
// database's clock, so servers whose clocks disagree still agree on what has expired.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "transfer_db/pg_pool.h"
#include "transfer_db/pg_schema.h"
#include "transfer_db/store_errors.h"
#include "transfer_db/transfer_store.h"

namespace qs {
class EventLog;
}

namespace qs::transfer {

// The connection URI as it may be shown: a password in it, in the userinfo or as a parameter, is masked.
std::string redactedDatabaseUri(const std::string& uri);

// The database and the pool's bounds (pg::PoolSettings), and what the store adds.
struct PgStoreSettings : pg::PoolSettings {
  std::filesystem::path uploads;  // where the payloads the rows name are kept
  // How long a download's claim on its token lasts unless renewed; a running download renews it every
  // quarter of this. Short, so that a server that dies mid-download keeps a receiver out only briefly; long
  // against a renewal's worst case (a statement and a reconnect), so that a short outage loses no claim.
  std::chrono::milliseconds claimLease{120'000};
};

class PgTransferStore : public TransferStore {
 public:
  PgTransferStore(PgStoreSettings settings, EventLog& log);
  ~PgTransferStore() override;
  PgTransferStore(const PgTransferStore&) = delete;
  PgTransferStore& operator=(const PgTransferStore&) = delete;

  // Connects once and creates the table if it is missing; the error (PgStoreErrc) when the database cannot
  // be used. Calls made before it succeeded try again themselves.
  Result<void> open();

  bool callsBlock() const override { return true; }
  const std::filesystem::path& uploadDir() const override { return settings_.uploads; }
  Result<ConflictCheck> checkConflict(const std::string& token, std::chrono::system_clock::time_point now) override;
  Result<RecordOutcome> record(const std::string& token, const FileEntry& entry) override;
  Result<std::optional<FileEntry>> lookup(const std::string& token) override;
  Result<bool> removeIfNames(const std::string& token, const std::string& diskFilename) override;
  Result<std::vector<ExpiredTransfer>> takeExpired(std::chrono::system_clock::time_point now) override;
  Result<std::set<std::string>> referencedNames() override;
  Result<TransferTable> listAll() override;
  Result<TransferTable> takeAll() override;
  Result<bool> claimDelivery(const std::string& token, const std::string& claimant) override;
  Result<bool> releaseDelivery(const std::string& token, const std::string& claimant) override;
  std::chrono::milliseconds claimRenewalInterval() const override { return settings_.claimLease / 4; }
  Result<bool> renewDelivery(const std::string& token, const std::string& claimant) override;

  // Its connections, for the uploads in progress kept in the same database.
  pg::Pool& pool() { return pool_; }

  // Adds a transfer with the upload time it had elsewhere unless its token is taken; true when added.
  Result<bool> importEntry(const std::string& token, const FileEntry& entry);

 private:
  // A connection from the pool whose tables are known to be there: the first fresh connection sets them up.
  Result<pg::Lease> acquire(bool fresh = false);
  // Runs one statement; when its connection turns out broken (the database restarted, something between
  // cut it), runs it once more on a fresh connection. firstBroke: set when the first attempt broke, so the
  // caller knows the statement may have taken effect.
  Result<pg::PgResult> run(const char* sql, const std::vector<pg::Param>& params, bool* firstBroke = nullptr);

  PgStoreSettings settings_;
  EventLog& log_;
  pg::Pool pool_;
  pg::Schema schema_;
};

}  // namespace qs::transfer
