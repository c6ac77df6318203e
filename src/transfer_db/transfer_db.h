#pragma once
// The transfer database: token -> stored payload. Each change is appended to a journal beside database.json
// and flushed before it is answered; database.json is rewritten whole from memory at most about once a
// second while changes arrive, so that a change costs the same however many transfers wait. At start the
// journal is replayed over database.json (file texts: table_json.h, journal_record.h).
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
#include "transfer_db/journal_file.h"
#include "transfer_db/journal_record.h"
#include "transfer_db/snapshot_files.h"
#include "transfer_db/table_json.h"
#include "transfer_db/table_text.h"
#include "transfer_db/transfer_store.h"

namespace qs {
class EventLog;
class StopSignal;
}

namespace qs::transfer {

// The journal of database.json, beside it.
std::filesystem::path journalBeside(const std::filesystem::path& database);

// The transfer table of a single server: in memory, authoritative while the process runs; database.json and
// its journal together hold its latest state. Its calls only take the table's lock, except those that save.
class TransferDB : public TransferStore {
 public:
  // The clock only names the copy of a damaged file; files carries the writes of the snapshots and the journal.
  TransferDB(Paths paths, EventLog& log, const Clock& clock = systemClock(),
             const SnapshotFiles& files = systemSnapshotFiles());
  // Fills the table from database.json and replays the journal over it, once at start; takes the table's
  // lock; reports problems through the event log only. A file that cannot be parsed, or a journal damaged
  // before its end, is first moved aside to "<name>.corrupt-<UTC time>", so nothing written later can
  // overwrite what it held; a torn last record is left out (it was never acknowledged) and cut off before
  // the next append. What the journal held goes into database.json at the first rewrite (at once when the
  // journal was damaged). Blocks on the disk.
  void loadDB();
  // Writes the whole table atomically (temporary file, flushed, renamed, directory flushed) and logs the
  // outcome, then restarts the journal with what database.json does not hold yet. The table is copied under
  // its lock and written after it is released. Returns once a snapshot holding the change made before the
  // call is on disk (saves that wait together share one), or why the write of one failed (logged too).
  // Blocks on the disk: not for a connection thread.
  Result<void> save();
  // Rewrites database.json from the changes the journal has taken since the last rewrite, if there are any,
  // without the table's lock; logs only failures. Success: nothing to do, or written and the journal restarted.
  Result<void> rewriteFromJournal();
  // Calls rewriteFromJournal once per period (measured from the start of each call) until stop fires.
  void rewriteRoutine(const StopSignal& stop, std::chrono::nanoseconds period = std::chrono::seconds(1));
  Guarded<TransferTable>& table() { return table_; }
  const Paths& paths() const { return paths_; }

  // The store's operations. record and removeIfNames are journalled before they return; takeExpired and
  // takeAll leave the save to saveSnapshot, so a cleanup pass writes the file once, after its disk work.
  bool callsBlock() const override { return false; }
  const std::filesystem::path& uploadDir() const override { return paths_.uploads; }
  Result<ConflictCheck> checkConflict(const std::string& token, std::chrono::system_clock::time_point now) override;
  // Refuses when a live transfer holds the token by now (entry.UploadTime is taken as now). A record whose
  // journal write fails is taken out of the table again before this returns, and nothing written later
  // holds it.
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

  // One change from the moment it is in the table until its caller learns whether the journal holds it.
  struct Waiter {
    enum class State { Waiting, Saved, Failed };
    State state = State::Waiting;
    // Takes the change out of the table again when its journal write fails; empty: the change stands, and
    // the next rewrite of database.json writes it.
    std::function<void(TransferTable&)> undo;
    Error error;  // when Failed
  };
  struct Pending {
    TableChange change;
    Waiter* waiter;
    std::size_t count;  // transfers in the table right after the change
  };

  // Lock order: rewriteMutex_, then the table's lock, then journalMutex_. The journal file is used only by
  // whoever set journalBusy_, never with a lock held.
  std::mutex journalMutex_;
  std::condition_variable journalIdle_;
  bool journalBusy_ = false;             // a group is being written, or the journal restarted; under journalMutex_
  std::vector<Pending> queue_;           // changes waiting for the next group; under journalMutex_
  std::vector<TableChange> unwritten_;   // changes database.json does not hold yet, oldest first; under journalMutex_
  std::size_t journalEnd_ = 0;           // the journal's bytes of the groups written so far; under journalMutex_
  bool rewriteWanted_ = false;           // a rewrite is due even without new changes; under journalMutex_
  JournalFile journal_;

  // Rewrites and saves one at a time; the texts of database.json as it was last written with every change
  // of unwritten_ taken away.
  std::mutex rewriteMutex_;
  TableText text_;                       // under rewriteMutex_
  std::uint64_t generation_ = 0;         // changes made through save's callers; under the table's lock
  std::uint64_t savedGeneration_ = 0;    // the newest of them a save wrote; under rewriteMutex_

  // With the table's lock held, right after the change: queues it for the next group.
  void queueLocked(Pending pending);
  // Until the waiter's change is in the journal or refused; its thread may write the group for everyone waiting.
  Result<void> commit(Waiter& waiter);
  // The group's records appended and flushed; logs the outcome.
  Result<void> writeGroup(const std::vector<Pending>& group);
  void takeJournal();   // waits until no group is being written, then holds the journal
  void giveJournal();
  // Writes text_ as database.json; logs failures, and success when quiet is false. Then, on success, replaces
  // the journal by its bytes from writtenThrough on. Under rewriteMutex_.
  Result<void> writeDatabase(std::size_t writtenThrough, bool quiet);
  // Start: the journal's records replayed over the loaded table.
  enum class Replayed { Nothing, Records, Damaged };
  Replayed replayJournal(TransferTable& table);
  void keepAside(const std::filesystem::path& file, const char* what);
};

}  // namespace qs::transfer
