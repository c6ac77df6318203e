#pragma once
// The transfer table in PostgreSQL, shared by every server that names the same database: each operation is
// one statement, so servers never act on a state another one has changed, and ages come from the
// database's clock, so servers whose clocks disagree still agree on what has expired.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/shared_library.h"
#include "transfer_db/transfer_store.h"

struct pg_result;

namespace qs {
class EventLog;
}

namespace qs::transfer {

namespace pg_detail {
// A statement's parameter: text, or bytes sent as they are.
struct Param {
  std::string value;
  bool binary = false;
};
struct ResultDeleter {
  void operator()(pg_result* r) const;
};
using PgResult = std::unique_ptr<pg_result, ResultDeleter>;
}  // namespace pg_detail

// The connection URI as it may be shown: a password in it, in the userinfo or as a parameter, is masked.
std::string redactedDatabaseUri(const std::string& uri);

struct PgStoreSettings {
  std::string uri;                       // a libpq connection URI or key=value string
  std::filesystem::path uploads;         // where the payloads the rows name are kept
  std::size_t connections = 4;           // at most this many open at once
  std::chrono::milliseconds firstRetry{500};   // after a failed connect, calls fail at once for this long,
  std::chrono::milliseconds longestRetry{30'000};  // doubling up to this
  int connectTimeoutSeconds = 5;
  int statementTimeoutMs = 15'000;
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

  // Connects once and creates the table if it is missing; the error when the database cannot be used.
  // Calls made before it succeeded try again themselves.
  std::optional<Error> open();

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

  // Adds a transfer with the upload time it had elsewhere unless its token is taken; true when added.
  Result<bool> importEntry(const std::string& token, const FileEntry& entry);

 private:
  class Connection;
  class Lease;

  // fresh: a newly opened connection, never a pooled one.
  Result<Lease> acquire(bool fresh = false);
  void release(std::unique_ptr<Connection> conn);
  // Closes the pooled connections: after one was found broken, the others most likely lead to the same
  // server process, which is gone.
  void dropIdle();
  // Runs one statement; when its connection turns out broken (the database restarted, something between
  // cut it), runs it once more on a fresh connection. firstBroke: set when the first attempt broke, so the
  // caller knows the statement may have taken effect.
  Result<pg_detail::PgResult> run(const char* sql, const std::vector<pg_detail::Param>& params,
                                  bool* firstBroke = nullptr);
  void noteOutage(const std::string& why);
  void noteRecovery();

  PgStoreSettings settings_;
  EventLog& log_;
  SharedLibrary::Lease libpq_;  // declared before the connections, so it goes after them
  std::string libpqError_;      // why there is no libpq

  std::mutex mutex_;  // guards what follows
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle or leased, or being connected
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds retryDelay_{0};
  std::string lastFailure_;
  bool schemaReady_ = false;
  bool down_ = false;
};

}  // namespace qs::transfer
