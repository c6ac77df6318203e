#pragma once
// The payload of an upload as it arrives.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "transfer/endpoints.h"

namespace qs::transfer {

// The payload in a file whose name never starts with "transfer_", so that the orphan rule cannot take an upload
// that is still being received. Removed unless it is kept. Failures are errno codes with "what path: reason".
//
// write() and its writeback hints run on the connection's thread as the pieces arrive. A write copies into the
// page cache; it waits on the disk only when the kernel throttles a writer that has dirtied too much memory, and
// the hint only queues the writeback (it can wait while the device's queue is full). Handing them to the
// blocking pool means copying every piece out of the read buffer the connection only lends, and a hand-over per
// piece. Measured with one write in flight while the next piece is read, that took 32-65 % more CPU per GiB for
// plain uploads and for 16 at once, and brought more throughput only to a single TLS upload, whose decryption
// then overlaps its writes (bench/RESULTS.md). finish(), which waits on the disk for certain, is for the pool.
class IncomingFile {
 public:
  IncomingFile() = default;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile() { discard(); }

  Result<void> open(const std::filesystem::path& uploads, const RandomBytes& random, const std::string& nodeId);
  // The partial file of a resumable upload, cut back to offset (bytes past it were never recorded) and
  // appended to from there; created (empty) only when create is set. It is the upload's: it stays when this
  // object goes, unless moved. A file that is missing or holds less than offset fails with ENOENT: the bytes
  // on record are gone.
  Result<void> resume(const std::filesystem::path& path, std::uint64_t offset, bool create = false);

  // The parser hands data on in pieces as small as a few bytes; they are gathered into whole file writes, each
  // made from the gathered bytes and the piece together, so that only a piece's tail is copied. Every write
  // ends at a multiple of the write size unless it is the last, or the upload gave its gathered bytes back
  // while its sender stood still.
  Result<void> write(std::span<const char> data);

  // The sender stands still: the gathered bytes go to the file now, and their buffer goes back, so that a
  // waiting upload holds little more than its file.
  Result<void> release();

  // Flushes the bytes to stable storage and closes the file; the payload must survive a power cut once
  // the upload has been acknowledged.
  Result<void> finish();

  // The bytes so far to stable storage (their data, not the file's times); the file stays open.
  Result<void> sync();

  // Moves the payload to its stored name; from then on it is no longer removed by this object.
  Result<void> moveTo(const std::filesystem::path& target);

  void discard();
  bool isOpen() const { return fd_ >= 0; }
  std::int64_t bytes() const { return bytes_; }  // handed to write() since open or resume

 private:
  Result<void> flush();
  // One piece of at most the largest write: the gathered bytes with its head, its tail gathered.
  Result<void> gather(std::span<const char> data);
  // first, then second, in as many writes as the kernel needs (one, as a rule).
  Result<void> writeOut(std::span<const char> first, std::span<const char> second);
  // The size of a write from the file's end up to the next multiple of the write size.
  std::size_t toBoundary() const;

  std::string name_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::int64_t bytes_ = 0;
  std::vector<char> pending_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t writebackFrom_ = 0;
  bool keep_ = false;  // a resumable upload's partial file: discard() only closes it
};

// Makes a rename into the directory durable. Best effort: a directory that cannot be opened is left alone.
void syncDirectory(const std::filesystem::path& dir);

}  // namespace qs::transfer
