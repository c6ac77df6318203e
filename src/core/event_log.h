#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qs {

class Clock;
class ConfigStore;

inline constexpr std::string_view kPrompt = "quillSparrow: ";

// How many lines may wait for the event log's writer, and how long a line waits for room when none is left.
struct EventLogQueueLimits {
  std::size_t lines = 16384;
  std::chrono::milliseconds wait{50};
  // log() returns only once its line is written, so a console sink that holds a line holds its caller
  // too: for tests that show which locks a caller still holds while its line is written.
  bool writeThrough = false;
};

// The one way to report an event: a tagged, time-stamped line on the console and, when file logging is
// on, appended to the day's log file. log() only queues the line; one writer thread writes the lines in
// the order they were queued, to the console and to the day's file, which it keeps open until the date
// changes. Thread-safe; never fails towards the caller.
//
// The queue is bounded. A line that finds it full waits at most QueueLimits::wait for room; when none
// comes it is dropped and counted, and lines that come while lines are being dropped are dropped at once,
// so a stuck console costs a connection thread one short wait, not a stall. The next line that finds room
// is preceded by one WARN line saying how many were dropped. In normal operation the queue never fills.
class EventLog {
 public:
  using ConsoleSink = std::function<void(std::string_view)>;  // receives each console write whole

  using QueueLimits = EventLogQueueLimits;

  EventLog(const ConfigStore& config, const Clock& clock, ConsoleSink console = {}, QueueLimits limits = {});
  // Writes every line still queued, then ends the writer.
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void log(std::string_view tag, std::string_view message);
  void logf(std::string_view tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // Returns once every line queued before the call is written (console and file). Whatever writes to the
  // console itself calls it first, so its text follows the lines logged before it. A no-op on the writer.
  void flush() const;

  // True while the console prompt is showing; log lines then redraw the prompt after themselves. Lines
  // queued before the call are written under the old setting.
  void setCLIActive(bool active);

  // A second console (the console socket's client) that sees every event line too, with a prompt of its
  // own. The sink runs on the writer thread under the console lock: it must only queue the text, never
  // wait for its reader.
  void attachConsole(ConsoleSink sink);
  void detachConsole();
  void setAttachedCLIActive(bool active);

  // Lines dropped because the queue was full, since the start.
  std::uint64_t droppedLines() const;

  // "[YYYY-MM-DD HH:MM:SS] [TAG      ] message\n"
  static std::string eventLine(std::string_view timestamp, std::string_view tag, std::string_view message);

 private:
  struct Entry {
    std::string line;
    bool toFile = false;
    std::string dir;   // the log directory when toFile
    std::string date;  // the local date of the event, "YYYY-MM-DD"
  };
  Entry makeEntry(std::string_view tag, std::string_view message) const;
  Entry dropNoticeLocked();  // caller holds queueMutex_; resets the pending count
  void writerLoop();
  void writeConsole(const Entry& entry);
  void writeFile(const std::deque<Entry>& batch);

  const ConfigStore& config_;
  const Clock& clock_;
  const QueueLimits limits_;

  std::mutex consoleMutex_;  // the prompt flags and the sinks; the writer holds it while it writes a line
  ConsoleSink console_;
  bool cliActive_ = false;
  ConsoleSink attached_;
  bool attachedCliActive_ = false;

  mutable std::mutex queueMutex_;
  std::condition_variable work_;          // lines queued, or stopping
  std::condition_variable room_;          // the writer took the queue
  mutable std::condition_variable done_;  // lines written
  std::deque<Entry> queue_;
  std::uint64_t queued_ = 0;   // lines ever queued (drop notices included)
  std::uint64_t written_ = 0;  // of those, written
  std::uint64_t pendingDropped_ = 0;  // dropped since the last notice
  std::uint64_t droppedTotal_ = 0;
  bool stopping_ = false;

  // The writer's own: the day's file it keeps open.
  int fileFd_ = -1;
  std::string fileDir_, fileDate_;

  std::thread writer_;  // last: starts once everything above exists
};

// Writes all of text to standard output in as few writes as the kernel allows; errors are ignored.
void writeStdout(std::string_view text);

}  // namespace qs
