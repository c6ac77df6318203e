#pragma once
// The client's two stages on a thread of their own each, so that the encryption of a payload and the file I/O
// overlap with libcurl's TLS work instead of adding to it: a read-ahead of the payload for an upload, and a
// write-behind of what a download receives. Both hold a few fixed blocks, whatever the length.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/result.h"

namespace qs::client {

// What both stages share: one lock, one signal, and the thread, which stop() ends and joins.
struct StageThread {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::thread thread;
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

// Serves bytes in order from any offset, produced ahead by source on a thread of its own. source(offset, into)
// fills as much of into as the payload has from offset (0 only at its end).
class ReadAhead {
 public:
  using Source = std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> into)>;
  ReadAhead(Source source, std::uint64_t length, std::size_t blockSize = 1u << 20, std::size_t blocks = 4);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  std::uint64_t length() const { return length_; }
  std::uint64_t position() const { return position_; }
  // The next read starts at offset; what was read ahead from elsewhere is dropped.
  void seek(std::uint64_t offset);
  // Up to out.size() bytes from position(); 0 only at the end; the source's failure once it is reached.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  struct Block {
    std::vector<std::uint8_t> data;
    std::size_t size = 0;
    std::uint64_t start = 0;
  };
  void produce();

  Source source_;
  const std::uint64_t length_;
  std::uint64_t position_ = 0;  // the reader's
  StageThread stage_;
  std::deque<Block> ready_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::uint64_t produceAt_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<Error> error_;
};

// Hands bytes to sink on a thread of its own, in order, a few blocks behind the caller. A failure of sink is
// reported by the next push and by drain, and sink gets nothing more.
class WriteBehind {
 public:
  using Sink = std::function<Result<void>(std::span<const std::uint8_t>)>;
  explicit WriteBehind(Sink sink, std::size_t blockSize = 1u << 20, std::size_t blocks = 8);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  Result<void> push(std::span<const std::uint8_t> bytes);
  // Waits until sink has taken everything pushed; its failure, if any.
  Result<void> drain();

 private:
  void consume();
  Result<void> flushLocked(std::unique_lock<std::mutex>& lock);

  Sink sink_;
  const std::size_t blockSize_;
  StageThread stage_;
  std::deque<std::vector<std::uint8_t>> full_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::vector<std::uint8_t> filling_;
  bool busy_ = false;
  std::optional<Error> error_;
};

}  // namespace qs::client
