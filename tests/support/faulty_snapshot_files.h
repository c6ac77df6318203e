#pragma once
// The transfer database's file calls with failures put in where a test wants them, the way a failing disk
// answers: the call fails with an errno and does nothing.
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

#include "transfer_db/snapshot_files.h"

namespace qs::testing {

class FaultySnapshotFiles : public transfer::SnapshotFiles {
 public:
  enum class Call { WriteTemporary, SyncTemporary, Rename, SyncDirectory };
  // Asked before each of these calls, on the saving thread (it may hold that thread): an errno makes the call
  // fail, 0 lets it run. Empty: every call runs. Set it while no save runs.
  std::function<int(Call)> fault;

  int open(const char* path, int flags, mode_t mode) const override {
    const int fd = transfer::SnapshotFiles::open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard lock(mutex_);
      directory_[fd] = (flags & O_DIRECTORY) != 0;  // a number closed and opened again is another file
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) const override {
    if (failed(Call::WriteTemporary)) return -1;
    return transfer::SnapshotFiles::write(fd, data, size);
  }
  int fsync(int fd) const override {
    bool directory;
    {
      std::lock_guard lock(mutex_);
      directory = directory_[fd];
    }
    if (failed(directory ? Call::SyncDirectory : Call::SyncTemporary)) return -1;
    return transfer::SnapshotFiles::fsync(fd);
  }
  int rename(const char* from, const char* to) const override {
    if (failed(Call::Rename)) return -1;
    return transfer::SnapshotFiles::rename(from, to);
  }

 private:
  bool failed(Call call) const {
    const int err = fault ? fault(call) : 0;
    if (err == 0) return false;
    errno = err;
    return true;
  }

  mutable std::mutex mutex_;
  mutable std::map<int, bool> directory_;
};

}  // namespace qs::testing
