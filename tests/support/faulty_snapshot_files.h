#pragma once
// The transfer database's file calls with failures put in where a test wants them, the way a failing disk
// answers: the call fails with an errno and does nothing.
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "transfer_db/snapshot_files.h"

namespace qs::testing {

class FaultySnapshotFiles : public transfer::SnapshotFiles {
 public:
  // The database's temporary file, its rename and directory flushes; the journal's appends and flushes
  // (those of the temporary file that restarts it too).
  enum class Call { WriteTemporary, SyncTemporary, Rename, SyncDirectory, WriteJournal, SyncJournal };
  // Asked before each of these calls, on the saving thread (it may hold that thread): an errno makes the call
  // fail, 0 lets it run. Empty: every call runs. Set it while no save runs.
  std::function<int(Call)> fault;

  int open(const char* path, int flags, mode_t mode) const override {
    const int fd = transfer::SnapshotFiles::open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard lock(mutex_);
      // A number closed and opened again is another file.
      kind_[fd] = (flags & O_DIRECTORY) != 0                          ? Kind::Directory
                  : std::string(path).find(".journal") != std::string::npos ? Kind::Journal
                                                                              : Kind::Database;
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) const override {
    if (failed(kindOf(fd) == Kind::Journal ? Call::WriteJournal : Call::WriteTemporary)) return -1;
    return transfer::SnapshotFiles::write(fd, data, size);
  }
  int fsync(int fd) const override {
    if (failed(syncCall(fd))) return -1;
    return transfer::SnapshotFiles::fsync(fd);
  }
  int fdatasync(int fd) const override {
    if (failed(syncCall(fd))) return -1;
    return transfer::SnapshotFiles::fdatasync(fd);
  }
  int rename(const char* from, const char* to) const override {
    if (std::string(to).find(".journal") == std::string::npos && failed(Call::Rename)) return -1;
    return transfer::SnapshotFiles::rename(from, to);
  }

 private:
  enum class Kind { Database, Journal, Directory };
  Kind kindOf(int fd) const {
    std::lock_guard lock(mutex_);
    return kind_[fd];
  }
  Call syncCall(int fd) const {
    switch (kindOf(fd)) {
      case Kind::Directory: return Call::SyncDirectory;
      case Kind::Journal: return Call::SyncJournal;
      case Kind::Database: break;
    }
    return Call::SyncTemporary;
  }
  bool failed(Call call) const {
    const int err = fault ? fault(call) : 0;
    if (err == 0) return false;
    errno = err;
    return true;
  }

  mutable std::mutex mutex_;
  mutable std::map<int, Kind> kind_;
};

}  // namespace qs::testing
