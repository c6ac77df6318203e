#include "transfer_db/transfer_db.h"

#include <utility>

namespace qs::transfer {

TransferDB::TransferDB(Paths paths, EventLog& log, const Clock& clock, const SnapshotFiles& files)
    : paths_(std::move(paths)),
      log_(log),
      clock_(clock),
      files_(files),
      journal_(journalBeside(paths_.database), files_) {}

Result<ConflictCheck> TransferDB::checkConflict(const std::string& token, std::chrono::system_clock::time_point now) {
  ConflictCheck check;
  auto table = table_.lock();
  if (const auto it = table->find(token); it != table->end()) {
    if (now - it->second.UploadTime <= kTransferLifetime) {
      check.holder = it->second;
    } else {
      // An expired transfer that the cleanup has not reached yet gives its token up to the new upload.
      check.releasedFile = std::move(it->second.DiskFilename);
      table->erase(it);
    }
  }
  return check;
}

Result<RecordOutcome> TransferDB::record(const std::string& token, const FileEntry& entry) {
  RecordOutcome out;
  Waiter me;
  // Taken back if the journal does not take it; an expired transfer it replaced stays removed, as its payload
  // is the caller's to remove either way.
  me.undo = [&token, &entry](TransferTable& table) {
    if (const auto it = table.find(token); it != table.end() && it->second.DiskFilename == entry.DiskFilename)
      table.erase(it);
  };
  {
    auto table = table_.lock();
    // Two uploads of one token may both have passed the conflict check: the first to get here holds it.
    if (const auto it = table->find(token); it != table->end()) {
      if (entry.UploadTime - it->second.UploadTime <= kTransferLifetime) {
        out.holder = it->second;
        return out;
      }
      out.releasedFile = std::move(it->second.DiskFilename);
      table->erase(it);
    }
    table->emplace(token, entry);
    queueLocked(Pending{TableChange{TableChange::Kind::Put, token, entry}, &me, table->size()});
  }
  if (auto saved = commit(me); !saved) {
    out.notSaved = saved.error();
    return out;
  }
  out.recorded = true;
  return out;
}

Result<std::optional<FileEntry>> TransferDB::lookup(const std::string& token) {
  auto table = table_.lock();
  if (const auto it = table->find(token); it != table->end()) return std::optional<FileEntry>(it->second);
  return std::optional<FileEntry>();
}

Result<bool> TransferDB::removeIfNames(const std::string& token, const std::string& diskFilename) {
  Waiter me;
  {
    auto table = table_.lock();
    const auto it = table->find(token);
    if (it == table->end() || it->second.DiskFilename != diskFilename) return false;
    table->erase(it);
    queueLocked(Pending{TableChange{TableChange::Kind::Remove, token, FileEntry{diskFilename, {}, 0, {}}}, &me,
                        table->size()});
  }
  // The transfer is gone whether or not the journal takes it (a failure is logged): its payload is removed
  // next, and the next rewrite of database.json writes the removal.
  commit(me);
  return true;
}

Result<std::vector<ExpiredTransfer>> TransferDB::takeExpired(std::chrono::system_clock::time_point now) {
  std::vector<ExpiredTransfer> expired;
  auto table = table_.lock();
  for (auto it = table->begin(); it != table->end();) {
    const auto age = now - it->second.UploadTime;
    if (age <= kTransferLifetime) {
      ++it;
      continue;
    }
    expired.push_back(ExpiredTransfer{it->first, std::move(it->second), age});
    it = table->erase(it);
  }
  return expired;
}

Result<std::set<std::string>> TransferDB::referencedNames() {
  std::set<std::string> names;
  for (const auto& [token, e] : *table_.lock()) names.insert(e.DiskFilename);
  return names;
}

Result<TransferTable> TransferDB::listAll() { return *table_.lock(); }

Result<TransferTable> TransferDB::takeAll() {
  TransferTable taken;
  std::swap(taken, *table_.lock());
  return taken;
}

}  // namespace qs::transfer
