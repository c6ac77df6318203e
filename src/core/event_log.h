#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qs {

class Clock;
class ConfigStore;

inline constexpr std::string_view kPrompt = "quillSparrow: ";

// The one way to report an event: a tagged, time-stamped line on the console and, when file logging is
// on, appended to the day's log file (opened, appended and closed per line, so it is on disk on return).
// Thread-safe; never fails towards the caller.
class EventLog {
 public:
  using ConsoleSink = std::function<void(std::string_view)>;  // receives each console write whole

  EventLog(const ConfigStore& config, const Clock& clock, ConsoleSink console = {});

  void log(std::string_view tag, std::string_view message);
  void logf(std::string_view tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // True while the console prompt is showing; log lines then redraw the prompt after themselves.
  void setCLIActive(bool active);

  // A second console (the console socket's client) that sees every event line too, with a prompt of its
  // own. The sink runs under the console lock, possibly while the caller holds a table's lock: it must
  // only queue the text, never write it.
  void attachConsole(ConsoleSink sink);
  void detachConsole();
  void setAttachedCLIActive(bool active);

  // "[YYYY-MM-DD HH:MM:SS] [TAG      ] message\n"
  static std::string eventLine(std::string_view timestamp, std::string_view tag, std::string_view message);

 private:
  const ConfigStore& config_;
  const Clock& clock_;
  ConsoleSink console_;
  std::mutex consoleMutex_;
  bool cliActive_ = false;
  ConsoleSink attached_;
  bool attachedCliActive_ = false;
  std::mutex logFileMutex_;
};

// Writes all of text to standard output in as few writes as the kernel allows; errors are ignored.
void writeStdout(std::string_view text);

}  // namespace qs
