#include "core/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <utility>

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

EventLog::EventLog(const ConfigStore& config, const Clock& clock, ConsoleSink console, QueueLimits limits)
    : config_(config),
      clock_(clock),
      limits_(limits),
      console_(console ? std::move(console) : ConsoleSink(writeStdout)),
      writer_([this] { writerLoop(); }) {}

EventLog::~EventLog() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  writer_.join();
  if (fileFd_ >= 0) ::close(fileFd_);
}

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

EventLog::Entry EventLog::makeEntry(std::string_view tag, std::string_view message) const {
  const std::string stamp = localDateTime(clock_.wallNow());
  Entry entry;
  // Messages carry client text (tokens, addresses, file names); none of it may drive the operator's terminal
  // or split a line of the log file.
  entry.line = eventLine(stamp, tag, escapeControl(message));
  // The settings in force when the event happened decide where it goes, not those when it is written.
  const auto config = config_.current();
  if (config->Logging.Enabled) {
    entry.toFile = true;
    entry.dir = logDirectory(config->Logging).string();
    entry.date = stamp.substr(0, 10);
  }
  return entry;
}

EventLog::Entry EventLog::dropNoticeLocked() {
  const auto dropped = static_cast<unsigned long long>(std::exchange(pendingDropped_, 0));
  return makeEntry("WARN", sformat("%llu event line(s) dropped: the event log could not keep up", dropped));
}

void EventLog::log(std::string_view tag, std::string_view message) {
  Entry entry = makeEntry(tag, message);
  std::unique_lock lock(queueMutex_);
  const auto hasRoom = [this] { return queue_.size() < limits_.lines || stopping_; };
  if (!hasRoom()) {
    // Once lines are being dropped, later ones do not wait as well: the writer is stuck, not slow.
    if (pendingDropped_ == 0 && std::this_thread::get_id() != writer_.get_id())
      room_.wait_for(lock, limits_.wait, hasRoom);
    if (!hasRoom()) {
      ++pendingDropped_;
      ++droppedTotal_;
      return;
    }
  }
  if (pendingDropped_ > 0) {
    queue_.push_back(dropNoticeLocked());
    ++queued_;
  }
  queue_.push_back(std::move(entry));
  const std::uint64_t mine = ++queued_;
  lock.unlock();
  work_.notify_one();
  if (limits_.writeThrough && std::this_thread::get_id() != writer_.get_id()) {
    lock.lock();
    done_.wait(lock, [this, mine] { return written_ >= mine; });
  }
}

void EventLog::logf(std::string_view tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string message = vsformat(fmt, args);
  va_end(args);
  log(tag, message);
}

void EventLog::flush() const {
  if (std::this_thread::get_id() == writer_.get_id()) return;
  std::unique_lock lock(queueMutex_);
  const std::uint64_t target = queued_;
  done_.wait(lock, [this, target] { return written_ >= target; });
}

std::uint64_t EventLog::droppedLines() const {
  std::lock_guard lock(queueMutex_);
  return droppedTotal_;
}

void EventLog::writerLoop() {
  for (;;) {
    std::deque<Entry> batch;
    {
      std::unique_lock lock(queueMutex_);
      work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      // Lines dropped just before the end are still announced.
      if (queue_.empty() && pendingDropped_ > 0) {
        queue_.push_back(dropNoticeLocked());
        ++queued_;
      }
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
    }
    room_.notify_all();
    for (const Entry& entry : batch) writeConsole(entry);
    writeFile(batch);
    {
      std::lock_guard lock(queueMutex_);
      written_ += batch.size();
    }
    done_.notify_all();
  }
}

void EventLog::writeConsole(const Entry& entry) {
  // Erase the prompt's screen line, print the event, then show a fresh prompt.
  const auto withPrompt = [&entry] { return "\r\x1b[K" + entry.line + std::string(kPrompt); };
  std::lock_guard lock(consoleMutex_);
  if (cliActive_)
    console_(withPrompt());
  else
    console_(entry.line);
  if (attached_ && attachedCliActive_)
    attached_(withPrompt());
  else if (attached_)
    attached_(entry.line);
}

void EventLog::writeFile(const std::deque<Entry>& batch) {
  const auto closeFile = [this] {
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = -1;
    fileDir_.clear();
    fileDate_.clear();
  };
  // Lines for the same file go out in one write.
  for (std::size_t i = 0; i < batch.size();) {
    const Entry& first = batch[i];
    if (!first.toFile) {
      closeFile();
      ++i;
      continue;
    }
    std::string text;
    std::size_t j = i;
    for (; j < batch.size() && batch[j].toFile && batch[j].dir == first.dir && batch[j].date == first.date; ++j)
      text += batch[j].line;
    i = j;
    // A file removed while open ("logs clear", the retention, an operator) is created anew, as every line
    // finds the day's file in place.
    struct stat st {};
    const bool removed = fileFd_ >= 0 && (::fstat(fileFd_, &st) != 0 || st.st_nlink == 0);
    if (fileFd_ < 0 || removed || fileDir_ != first.dir || fileDate_ != first.date) {
      closeFile();
      const fs::path dir(first.dir);
      [[maybe_unused]] const std::error_code ec = createDirectories(dir, 0755);
      fileFd_ = openLogFile(dir / dailyLogFileName(first.date));
      if (fileFd_ < 0) continue;  // tried again for the next line
      fileDir_ = first.dir;
      fileDate_ = first.date;
    }
    if (!writeAll(fileFd_, text)) closeFile();
  }
}

void EventLog::setCLIActive(bool active) {
  flush();
  std::lock_guard lock(consoleMutex_);
  cliActive_ = active;
}

void EventLog::attachConsole(ConsoleSink sink) {
  flush();
  std::lock_guard lock(consoleMutex_);
  attached_ = std::move(sink);
  attachedCliActive_ = false;
}

void EventLog::detachConsole() {
  flush();
  ConsoleSink old;
  std::lock_guard lock(consoleMutex_);
  old.swap(attached_);
  attachedCliActive_ = false;
}

void EventLog::setAttachedCLIActive(bool active) {
  flush();
  std::lock_guard lock(consoleMutex_);
  attachedCliActive_ = active;
}

}  // namespace qs
