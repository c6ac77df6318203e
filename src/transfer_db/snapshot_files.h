#pragma once
// The file-system calls by which the transfer table's snapshot and its journal reach the disk, behind one
// interface so that tests can make any of them fail the way a failing disk does.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace qs::transfer {

class SnapshotFiles {
 public:
  virtual ~SnapshotFiles() = default;
  // Each behaves as its system call: -1 with errno set when it fails.
  virtual int open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }
  virtual ssize_t write(int fd, const void* data, std::size_t size) const { return ::write(fd, data, size); }
  virtual int fsync(int fd) const { return ::fsync(fd); }
  virtual int fdatasync(int fd) const { return ::fdatasync(fd); }
  virtual int ftruncate(int fd, off_t length) const { return ::ftruncate(fd, length); }
  virtual int rename(const char* from, const char* to) const { return std::rename(from, to); }
};

inline const SnapshotFiles& systemSnapshotFiles() {
  static const SnapshotFiles files;
  return files;
}

}  // namespace qs::transfer
