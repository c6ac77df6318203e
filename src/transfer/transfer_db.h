#pragma once
// The transfer database: token -> stored payload, persisted whole as database.json after every change.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/paths.h"
#include "transfer/delivery_claims.h"
#include "transfer/transfer_store.h"

namespace qs {
class EventLog;
}

namespace qs::transfer {

// The file's text: indented, tokens ascending, each entry's four keys in fixed order; "{}" when empty.
std::string encodeDatabase(const TransferTable& table);

// The transfer table of a single server: in memory, authoritative while the process runs, its latest state
// written whole to database.json. Its calls only take the table's lock, except those that save.
class TransferDB : public TransferStore {
 public:
  // The clock only names the copy of a damaged database file.
  TransferDB(Paths paths, EventLog& log, const Clock& clock = systemClock());
  // Fills the table from database.json once at start; takes the table's lock; reports problems through
  // the event log only. A file that cannot be parsed is first moved aside to
  // "database.json.corrupt-<UTC time>", so no later save can overwrite what it held.
  void loadDB();
  // Writes the table atomically (temporary file, flushed, renamed, directory flushed) and logs the outcome.
  // The caller holds the table's lock: a TransferTable& is only reachable through a live handle.
  void saveDBLocked(const TransferTable& table);
  // The same without holding the lock across the disk work: the table is encoded under its lock, written
  // after it is released. Saves never overlap; saves that wait together become one write of the newest
  // snapshot, and a snapshot older than one already written is dropped. Returns once the change made before
  // the call is on disk (or the attempt to write it failed and was logged). Blocks on the disk: not for a
  // connection thread.
  void save();
  Guarded<TransferTable>& table() { return table_; }
  const Paths& paths() const { return paths_; }

  // The store's operations. record and removeIfNames save at once; takeExpired and takeAll leave the save
  // to saveSnapshot, so a cleanup pass writes the file once, after its disk work.
  bool callsBlock() const override { return false; }
  const std::filesystem::path& uploadDir() const override { return paths_.uploads; }
  Result<ConflictCheck> checkConflict(const std::string& token, std::chrono::system_clock::time_point now) override;
  Result<RecordOutcome> record(const std::string& token, const FileEntry& entry) override;
  Result<std::optional<FileEntry>> lookup(const std::string& token) override;
  Result<bool> removeIfNames(const std::string& token, const std::string& diskFilename) override;
  Result<std::vector<ExpiredTransfer>> takeExpired(std::chrono::system_clock::time_point now) override;
  Result<std::set<std::string>> referencedNames() override;
  Result<TransferTable> listAll() override;
  Result<TransferTable> takeAll() override;
  void saveSnapshot() override { save(); }
  Result<bool> claimDelivery(const std::string& token, const std::string& claimant) override {
    return claims_.claim(token, claimant);
  }
  Result<bool> releaseDelivery(const std::string& token, const std::string& claimant) override {
    return claims_.release(token, claimant);
  }

 private:
  Paths paths_;
  EventLog& log_;
  const Clock& clock_;
  Guarded<TransferTable> table_;
  DeliveryClaims claims_;
  // The table's text as one save took it; a higher generation holds every change a lower one holds.
  struct Snapshot {
    std::string bytes;
    std::size_t count = 0;
    std::uint64_t generation = 0;
  };

  // Counts snapshots in the order they were taken, under the table's lock.
  std::atomic<std::uint64_t> generation_{0};
  // Saves that arrive while a snapshot is being written wait together and are written as one: the newest
  // of their snapshots holds all their changes.
  std::mutex saveMutex_;  // after the table's lock; never held while a snapshot is written
  std::condition_variable saved_;
  bool writing_ = false;             // a save is writing a snapshot; under saveMutex_
  std::optional<Snapshot> pending_;  // the newest snapshot not yet written; under saveMutex_
  std::uint64_t written_ = 0;        // the newest snapshot on disk; under saveMutex_

  // Returns once a snapshot at least as new as this one is on disk, or this save's own attempt failed.
  void commit(Snapshot snapshot);
  bool writeSnapshot(const std::string& bytes, std::size_t count);
};

}  // namespace qs::transfer
