#pragma once
// The transfer database: token -> stored payload, persisted whole as database.json after every change.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/paths.h"

namespace qs {
class EventLog;
}

namespace qs::transfer {

struct FileEntry {
  std::string DiskFilename;  // bare name inside the upload directory
  std::chrono::system_clock::time_point UploadTime{};
  std::int64_t FileSize = 0;
  std::string RemoteIP;
};

// Ordered by the tokens' bytes, the order in which the file lists them.
using TransferTable = std::map<std::string, FileEntry>;

// The file's text: indented, tokens ascending, each entry's four keys in fixed order; "{}" when empty.
std::string encodeDatabase(const TransferTable& table);

class TransferDB {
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
  // after it is released. Saves never overlap, and a snapshot older than one already written is dropped.
  // Blocks on the disk: not for a connection thread.
  void save();
  Guarded<TransferTable>& table() { return table_; }
  const Paths& paths() const { return paths_; }

 private:
  Paths paths_;
  EventLog& log_;
  const Clock& clock_;
  Guarded<TransferTable> table_;
  // Counts snapshots in the order they were taken, under the table's lock.
  std::atomic<std::uint64_t> generation_{0};
  std::mutex saveMutex_;     // after the table's lock; held while a snapshot is written
  std::uint64_t written_ = 0;  // the newest snapshot on disk, under saveMutex_

  void writeSnapshot(const std::string& bytes, std::size_t count);
};

}  // namespace qs::transfer
