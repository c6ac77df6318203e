#pragma once
// The transfer database: token -> stored payload, persisted whole as database.json after every change (its
// text: table_json.h).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/paths.h"
#include "transfer_db/delivery_claims.h"
#include "transfer_db/snapshot_files.h"
#include "transfer_db/table_json.h"
#include "transfer_db/transfer_store.h"

namespace qs {
class EventLog;
}

namespace qs::transfer {

// The transfer table of a single server: in memory, authoritative while the process runs, its latest state
// written whole to database.json. Its calls only take the table's lock, except those that save.
class TransferDB : public TransferStore {
 public:
  // The clock only names the copy of a damaged database file; files carries the writes of the snapshots.
  TransferDB(Paths paths, EventLog& log, const Clock& clock = systemClock(),
             const SnapshotFiles& files = systemSnapshotFiles());
  // Fills the table from database.json once at start; takes the table's lock; reports problems through
  // the event log only. A file that cannot be parsed is first moved aside to
  // "database.json.corrupt-<UTC time>", so no later save can overwrite what it held.
  void loadDB();
  // Writes the table atomically (temporary file, flushed, renamed, directory flushed) and logs the outcome,
  // without holding the table's lock across the disk work: the table is encoded under its lock, written after
  // it is released. Saves never overlap; saves that wait together become one write of the newest snapshot.
  // Returns once a snapshot holding the change made before the call is on disk (success), or the write of
  // one that held it failed (why: the failed call's errno, or TransferDbErrc::Serializing; logged too).
  // Blocks on the disk: not for a connection thread.
  Result<void> save();
  Guarded<TransferTable>& table() { return table_; }
  const Paths& paths() const { return paths_; }

  // The store's operations. record and removeIfNames save at once; takeExpired and takeAll leave the save
  // to saveSnapshot, so a cleanup pass writes the file once, after its disk work.
  bool callsBlock() const override { return false; }
  const std::filesystem::path& uploadDir() const override { return paths_.uploads; }
  Result<ConflictCheck> checkConflict(const std::string& token, std::chrono::system_clock::time_point now) override;
  // Refuses when a live transfer holds the token by now (entry.UploadTime is taken as now). A record whose
  // snapshot does not reach the disk is taken out of the table again before this returns, and no snapshot
  // written later holds it.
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
  const SnapshotFiles& files_;
  Guarded<TransferTable> table_;
  DeliveryClaims claims_;
  // The table's text as a write took it; a higher generation holds every change a lower one holds.
  struct Snapshot {
    std::string bytes;
    std::size_t count = 0;
    std::uint64_t generation = 0;
  };
  // One caller of a save, from the moment its change is in the table until it learns the outcome. Its
  // outcome is that of the first write of a snapshot at least as new as its own.
  struct Waiter {
    enum class State { Waiting, Saved, Failed };
    State state = State::Waiting;
    std::uint64_t generation = 0;  // of the snapshot taken with its change
    // Takes the change out of the table again when its snapshot fails; empty: the change stands, and a
    // later save writes it.
    std::function<void(TransferTable&)> undo;
    Error error;  // when Failed
  };

  // Counts the table's changes that are to be saved, in their order, under the table's lock.
  std::uint64_t generation_ = 0;
  // Saves that arrive while a snapshot is being written wait together and are written as one: the table is
  // encoded once, by the save that writes it, and that snapshot holds all their changes.
  std::mutex saveMutex_;  // after the table's lock; no table lock is taken while it is held
  std::condition_variable saved_;
  bool writing_ = false;         // a save is taking or writing a snapshot; under saveMutex_
  std::uint64_t offered_ = 0;    // the newest generation offered for writing; under saveMutex_
  std::uint64_t taken_ = 0;      // the newest generation a snapshot was taken of; under saveMutex_
  std::vector<Waiter*> waiters_; // every save that has not returned yet; under saveMutex_

  // With the table's lock held, right after the change: offers it for writing on waiter's behalf.
  void offerLocked(Waiter& waiter);
  // Under the table's lock and saveMutex_: the newest change waits for a snapshot.
  void offerNewestLocked();
  // Takes the table's snapshot for a write; a table that cannot be encoded fails the saves it would hold.
  std::optional<Snapshot> takeSnapshot();
  // The saves a snapshot held that failed with why; returns whether a change was taken back. Under the
  // table's lock and saveMutex_.
  bool failHeld(std::uint64_t generation, const Error& why, TransferTable& table);
  // Until the waiter's outcome is known; its thread may write the newest snapshot, for every save waiting.
  Result<void> await(Waiter& waiter);
  void forget(Waiter& waiter);  // under saveMutex_
  bool anyWaiting() const;       // under saveMutex_
  // The snapshot to database.json atomically; logs the outcome, and returns why when it failed.
  Result<void> writeSnapshot(const std::string& bytes, std::size_t count);
};

}  // namespace qs::transfer
