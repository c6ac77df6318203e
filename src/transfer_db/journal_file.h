#pragma once
// The journal file beside database.json: appended to and flushed once per group of changes, replaced by a
// fresh one holding only its tail once database.json holds the rest. Used by one thread at a time.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "transfer_db/snapshot_files.h"

namespace qs::transfer {

class JournalFile {
 public:
  JournalFile(std::filesystem::path path, const SnapshotFiles& files);
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The bytes of whole records the file holds; what lies past them (a torn record found at start, a write
  // that failed) is cut off before the next append.
  std::size_t size() const { return size_; }
  void startAt(std::size_t validBytes) { size_ = validBytes; }

  // Appends bytes and flushes them (fdatasync); the file is created on the first append. A failed append is
  // cut off again; while that fails (it is tried again before each append), appends fail, until it or
  // restartFrom succeeds. Blocks on the disk.
  Result<void> append(std::string_view bytes);
  // Replaces the file atomically by one holding its bytes from offset from on, the records not yet in
  // database.json. A failure leaves the old file, or the new one already renamed into place, in use.
  Result<void> restartFrom(std::size_t from);

 private:
  Result<void> open();
  void close();

  std::filesystem::path path_;
  std::filesystem::path tmp_;
  const SnapshotFiles& files_;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::optional<Error> unusable_;  // a failed append could not be cut off: why
};

}  // namespace qs::transfer
