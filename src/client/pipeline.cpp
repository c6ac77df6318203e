#include "client/pipeline.h"

#include <algorithm>
#include <cstring>

namespace qs::client {

ReadAhead::ReadAhead(Source source, std::uint64_t length, std::size_t blockSize, std::size_t blocks)
    : source_(std::move(source)), length_(length) {
  for (std::size_t i = 0; i < blocks; ++i) spare_.emplace_back(blockSize);
  stage_.thread = std::thread([this] { produce(); });
}

ReadAhead::~ReadAhead() { stage_.stop(); }

void ReadAhead::produce() {
  std::unique_lock lock(stage_.mutex);
  for (;;) {
    stage_.changed.wait(lock, [&] { return stage_.stopping || (!spare_.empty() && produceAt_ < length_ && !error_); });
    if (stage_.stopping) return;
    Block block{std::move(spare_.back()), 0, produceAt_};
    spare_.pop_back();
    const std::uint64_t generation = generation_;
    lock.unlock();
    auto got = source_(block.start, block.data);
    lock.lock();
    if (generation != generation_) {  // a seek made it useless
      spare_.push_back(std::move(block.data));
      continue;
    }
    if (!got || *got == 0) {
      error_ = got ? Error{std::make_error_code(std::errc::io_error), "the payload ended early"} : got.error();
      spare_.push_back(std::move(block.data));
    } else {
      block.size = *got;
      produceAt_ += *got;
      ready_.push_back(std::move(block));
    }
    stage_.changed.notify_all();
  }
}

void ReadAhead::seek(std::uint64_t offset) {
  std::lock_guard lock(stage_.mutex);
  if (offset == position_) return;
  // The blocks read ahead are contiguous from the first one's start: an offset among them keeps them.
  while (!ready_.empty() && ready_.front().start + ready_.front().size <= offset && ready_.front().start <= offset) {
    spare_.push_back(std::move(ready_.front().data));
    ready_.pop_front();
  }
  position_ = offset;
  if (!ready_.empty() && ready_.front().start <= offset) {
    stage_.changed.notify_all();
    return;
  }
  for (auto& b : ready_) spare_.push_back(std::move(b.data));
  ready_.clear();
  ++generation_;
  produceAt_ = offset;
  error_.reset();
  stage_.changed.notify_all();
}

Result<std::size_t> ReadAhead::read(std::span<std::uint8_t> out) {
  std::unique_lock lock(stage_.mutex);
  std::size_t done = 0;
  while (done < out.size() && position_ < length_) {
    stage_.changed.wait(lock, [&] { return !ready_.empty() || error_; });
    if (ready_.empty()) {
      if (done > 0) break;
      return *error_;
    }
    Block& b = ready_.front();
    const std::size_t at = position_ - b.start;
    const std::size_t n = std::min(out.size() - done, b.size - at);
    std::memcpy(out.data() + done, b.data.data() + at, n);
    done += n;
    position_ += n;
    if (at + n == b.size) {
      spare_.push_back(std::move(b.data));
      ready_.pop_front();
      stage_.changed.notify_all();
    }
  }
  return done;
}

WriteBehind::WriteBehind(Sink sink, std::size_t blockSize, std::size_t blocks)
    : sink_(std::move(sink)), blockSize_(blockSize) {
  for (std::size_t i = 0; i < blocks; ++i) spare_.emplace_back().reserve(blockSize);
  filling_.reserve(blockSize);
  stage_.thread = std::thread([this] { consume(); });
}

WriteBehind::~WriteBehind() { stage_.stop(); }

void WriteBehind::consume() {
  std::unique_lock lock(stage_.mutex);
  for (;;) {
    stage_.changed.wait(lock, [&] { return stage_.stopping || !full_.empty(); });
    if (stage_.stopping) return;  // what is left is not wanted: the transfer was given up
    std::vector<std::uint8_t> block = std::move(full_.front());
    full_.pop_front();
    busy_ = true;
    const bool skip = error_.has_value();
    lock.unlock();
    Result<void> r = skip ? Result<void>{} : sink_(block);
    lock.lock();
    busy_ = false;
    if (!r && !error_) error_ = r.error();
    block.clear();
    spare_.push_back(std::move(block));
    stage_.changed.notify_all();
  }
}

Result<void> WriteBehind::flushLocked(std::unique_lock<std::mutex>& lock) {
  if (filling_.empty()) return {};
  stage_.changed.wait(lock, [&] { return !spare_.empty() || error_; });
  if (error_) return *error_;
  full_.push_back(std::move(filling_));
  filling_ = std::move(spare_.back());
  spare_.pop_back();
  stage_.changed.notify_all();
  return {};
}

Result<void> WriteBehind::push(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(stage_.mutex);
  while (!bytes.empty()) {
    if (error_) return *error_;
    const std::size_t n = std::min(bytes.size(), blockSize_ - filling_.size());
    filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (filling_.size() == blockSize_) {
      if (auto r = flushLocked(lock); !r) return r;
    }
  }
  if (error_) return *error_;
  return {};
}

Result<void> WriteBehind::drain() {
  std::unique_lock lock(stage_.mutex);
  if (auto r = flushLocked(lock); !r) return r;
  stage_.changed.wait(lock, [&] { return (full_.empty() && !busy_) || error_; });
  if (error_) return *error_;
  return {};
}

}  // namespace qs::client
