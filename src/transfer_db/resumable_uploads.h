#pragma once
// The uploads in progress of a single server: in memory, authoritative while the process runs, their state
// written whole to a file of its own beside database.json after every change (its text: resumable_store_json.h).
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/guarded.h"
#include "transfer_db/resumable_store.h"
#include "transfer_db/snapshot_files.h"

namespace qs {
class EventLog;
}

namespace qs::transfer {

class ResumableUploads : public ResumableStore {
 public:
  // state: the state file; its temporary twin is state with ".tmp" appended. uploads: where the partial files
  // are kept.
  ResumableUploads(std::filesystem::path state, std::filesystem::path uploads, EventLog& log,
                   const SnapshotFiles& files = systemSnapshotFiles());
  // The state file beside the transfer table's database file.
  static std::filesystem::path stateFileBeside(const std::filesystem::path& database);

  // Once at start, before any request: reads the state file; an upload whose partial file is missing is
  // dropped, a partial file longer than its recorded offset is cut back to it (the bytes past it were never
  // acknowledged), a shorter one lowers the offset to what it holds; partial files no upload names are
  // removed. Logs under RESUMABLE; a damaged file is moved aside, as the transfer table's is.
  void load(std::chrono::system_clock::time_point now);

  bool callsBlock() const override { return false; }  // lookups take the lock only; the saving calls block
  Result<CreateOutcome> create(const ResumableUpload& upload, const CreationLimits& limits) override;
  Result<std::optional<ResumableUpload>> find(const std::string& id,
                                              std::chrono::system_clock::time_point now) override;
  Result<std::optional<ResumableUpload>> reservation(const std::string& token,
                                                     std::chrono::system_clock::time_point now) override;
  Result<AppendGrant> beginAppend(const std::string& id, std::optional<std::uint64_t> offset,
                                  std::chrono::system_clock::time_point now) override;
  Result<void> recordOffset(const std::string& id, std::uint64_t offset,
                            std::chrono::system_clock::time_point now) override;
  void endAppend(const std::string& id) override;
  Result<void> remove(const std::string& id) override;
  Result<std::vector<ResumableUpload>> takeExpired(std::chrono::system_clock::time_point now) override;
  Result<std::vector<ResumableUpload>> listAll() override;

 private:
  struct Entry {
    ResumableUpload upload;
    bool appending = false;  // a request holds the right to append
  };
  struct Table {
    std::map<std::string, Entry> byId;
    std::uint64_t generation = 0;  // counts changes; a snapshot of a higher one holds every lower one's
  };

  // Returns once a snapshot holding every change up to generation is on disk, or the write that was to hold
  // it failed (logged). Saves that wait together become one write of the newest state. Blocks on the disk.
  Result<void> save(std::uint64_t generation);

  std::filesystem::path state_, tmp_, uploads_;
  EventLog& log_;
  const SnapshotFiles& files_;
  Guarded<Table> table_;
  std::mutex saveMutex_;  // after the table's lock is released; the table's is taken under it only to snapshot
  std::uint64_t written_ = 0;  // the generation on disk; under saveMutex_
};

}  // namespace qs::transfer
