#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/event_log.h"

namespace qs::testing {

// An event log whose console output is kept in memory, with helpers to look at the lines. Every look
// first waits for the lines logged before it to be written.
class LogCapture {
 public:
  LogCapture(const ConfigStore& config, const Clock& clock, EventLog::QueueLimits limits = {})
      : log_(config, clock,
             [this](std::string_view s) {
               std::lock_guard lock(mutex_);
               text_ += s;
             },
             limits) {}
  EventLog& log() { return log_; }
  std::string text() const {
    log_.flush();
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Messages (the part after "] [TAG      ] ") of the lines with this tag, in order.
  std::vector<std::string> messages(const std::string& tag) const;
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
  void clear() {
    log_.flush();
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  EventLog log_;
};

}  // namespace qs::testing
