#include "core/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "core/clock.h"
#include "core/config.h"
#include "core/daily_log_name.h"
#include "core/fd_write.h"
#include "core/file_modes.h"
#include "core/format.h"

namespace qs {
namespace fs = std::filesystem;

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

namespace {
// Appends to the day's file; one this call creates gets exactly 0644 whatever the umask, an existing one
// keeps its bits.
int openLogFile(const fs::path& file) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);
      return fd;
    }
    if (errno != EEXIST) return -1;
    const int existing = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (existing >= 0 || errno != ENOENT) return existing;
    // Deleted between the two opens ("logs clear" or the retention): create it after all.
  }
  return -1;
}
}  // namespace

EventLog::EventLog(const ConfigStore& config, const Clock& clock, ConsoleSink console)
    : config_(config), clock_(clock), console_(console ? std::move(console) : ConsoleSink(writeStdout)) {}

std::string EventLog::eventLine(std::string_view timestamp, std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + message.size() + 20);
  line += '[';
  line += timestamp;
  line += "] [";
  line += tag;
  if (tag.size() < 9) line.append(9 - tag.size(), ' ');
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void EventLog::log(std::string_view tag, std::string_view message) {
  const auto now = clock_.wallNow();
  // Messages carry client text (tokens, addresses, file names); none of it may drive the operator's terminal
  // or split a line of the log file.
  const std::string line = eventLine(localDateTime(now), tag, escapeControl(message));
  {
    // Erase the prompt's screen line, print the event, then show a fresh prompt.
    const auto withPrompt = [&line] { return "\r\x1b[K" + line + std::string(kPrompt); };
    std::lock_guard lock(consoleMutex_);
    if (cliActive_)
      console_(withPrompt());
    else
      console_(line);
    if (attached_ && attachedCliActive_)
      attached_(withPrompt());
    else if (attached_)
      attached_(line);
  }
  const Config::LoggingSection logging = config_.snapshot().Logging;
  if (!logging.Enabled) return;
  std::lock_guard lock(logFileMutex_);
  const fs::path dir = logging.LogDir.empty() ? fs::path("./logs") : fs::path(logging.LogDir);
  [[maybe_unused]] const std::error_code ec = createDirectories(dir, 0755);
  const fs::path file = dir / dailyLogFileName(localDate(now));
  const int fd = openLogFile(file);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void EventLog::logf(std::string_view tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    message.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), fmt, args);
    message.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  log(tag, message);
}

void EventLog::setCLIActive(bool active) {
  std::lock_guard lock(consoleMutex_);
  cliActive_ = active;
}

void EventLog::attachConsole(ConsoleSink sink) {
  std::lock_guard lock(consoleMutex_);
  attached_ = std::move(sink);
  attachedCliActive_ = false;
}

void EventLog::detachConsole() {
  ConsoleSink old;
  std::lock_guard lock(consoleMutex_);
  old.swap(attached_);
  attachedCliActive_ = false;
}

void EventLog::setAttachedCLIActive(bool active) {
  std::lock_guard lock(consoleMutex_);
  attachedCliActive_ = active;
}

}  // namespace qs
