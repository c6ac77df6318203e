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
#include "transfer/transfer_store.h"

namespace qs {
class EventLog;
}

namespace qs::transfer {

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

  // Adds a transfer with the upload time it had elsewhere unless its token is taken; true when added.
  Result<bool> importEntry(const std::string& token, const FileEntry& entry);

 private:
  class Connection;
  class Lease;

  Result<Lease> acquire();
  void release(std::unique_ptr<Connection> conn);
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
