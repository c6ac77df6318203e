#pragma once
// An event log whose console write of a chosen line holds the writer, and with it the thread that logged the
// line, until the test lets it go, to show which locks a caller still holds while a line is written.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "core/event_log.h"

namespace qs::testing {

class BlockingConsole {
 public:
  // Lines containing marker are held; others pass.
  BlockingConsole(const ConfigStore& config, const Clock& clock)
      : log_(config, clock, [this](std::string_view line) { write(line); },
             EventLog::QueueLimits{.writeThrough = true}) {}
  ~BlockingConsole() { release(); }

  EventLog& log() { return log_; }
  void holdLinesWith(std::string marker) {
    std::lock_guard lock(mutex_);
    marker_ = std::move(marker);
    held_ = false;
    released_ = false;
  }
  // Waits (bounded) until a thread is held in the write of a marked line.
  bool waitUntilHeld(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void write(std::string_view line) {
    std::unique_lock lock(mutex_);
    if (marker_.empty() || line.find(marker_) == std::string_view::npos) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string marker_;
  bool held_ = false;
  bool released_ = false;
  EventLog log_;
};

// Runs job on another thread and reports whether it finished within the timeout (a job that waits for a
// lock the held thread keeps does not); the thread is joined in any case once the holder is released.
inline bool finishesWhileHeld(std::function<void()> job, BlockingConsole& console,
                              std::chrono::seconds timeout = std::chrono::seconds(5)) {
  auto done = std::async(std::launch::async, std::move(job));
  const bool finished = done.wait_for(timeout) == std::future_status::ready;
  console.release();
  done.wait();
  return finished;
}

}  // namespace qs::testing
