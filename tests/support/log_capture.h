#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/event_log.h"

namespace qs::testing {

// An event log whose console output is kept in memory, with helpers to look at the lines.
class LogCapture {
 public:
  LogCapture(const ConfigStore& config, const Clock& clock)
      : log_(config, clock, [this](std::string_view s) {
          std::lock_guard lock(mutex_);
          text_ += s;
        }) {}
  EventLog& log() { return log_; }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Messages (the part after "] [TAG      ] ") of the lines with this tag, in order.
  std::vector<std::string> messages(const std::string& tag) const;
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  EventLog log_;
};

}  // namespace qs::testing
