#pragma once
// The operator console: reads command lines from standard input and runs them one after another on the
// console's own thread. Replies go straight to standard output, never through the event log.
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "console/line_reader.h"
#include "core/paths.h"
#include "update/update.h"

namespace qs {
class Clock;
class ConfigStore;
class EventLog;
}  // namespace qs
namespace qs::transfer {
class TransferStore;
class ResumableStore;
}
namespace qs::protection {
struct Protection;
}
namespace qs::storage {
class DiskProbe;
class Cleanup;
}  // namespace qs::storage

namespace qs::console {

// Receives each console text whole, exactly as it is to appear on standard output.
using Output = std::function<void(std::string_view)>;

// What the commands act on. Start-up owns every referenced object; they must outlive the console.
struct ConsoleServices {
  ConfigStore& config;
  EventLog& log;
  const Clock& clock;
  Paths paths;
  transfer::TransferStore& db;
  protection::Protection& protection;
  storage::DiskProbe& probe;
  storage::Cleanup& cleanup;
  // Starts the orderly shutdown; may be empty, then the exit commands only print their line.
  std::function<void()> requestShutdown;
  // Where the "update" command looks for a newer release.
  update::UpdateSettings updateSettings;
  // Runs the self-upgrade, printing through the given output. Empty: "upgrade" is not offered (it then
  // answers like any unknown command).
  std::function<void(const update::Output&)> upgrade;
  // Shared by every copy of these services, so commands typed on standard input and on the console socket
  // run one after another.
  std::shared_ptr<std::mutex> commandLock = std::make_shared<std::mutex>();
  // The resumable uploads in progress, shown beside the transfers and the storage; none when not served.
  transfer::ResumableStore* resumable = nullptr;
};

class Console {
 public:
  Console(ConsoleServices services, Output out);

  // The console loop: prompt, read, run, until the input ends or fails. A failure other than the end of
  // input is logged under CLI-WARN. Exit commands do not end the loop; the shutdown ends the process.
  void run(LineReader& reader);

  // Runs one entered line (non-empty, surrounding white space removed). The delete-all confirmation reads
  // its answer from reader; without one it reads the next line of standard input.
  void handleCommand(std::string_view line, LineReader* reader);

  // Where this console says whether its prompt is showing; by default the event log's standard output.
  void setPromptFlag(std::function<void(bool)> flag) { promptFlag_ = std::move(flag); }

 private:
  void printStorageStatus();
  void displayActiveTransfers();
  struct InProgressFigures inProgress() const;
  void manualCleanup();
  void deleteAllDialogue(LineReader* reader);
  void clearLogs();

  ConsoleServices s_;
  Output out_;
  std::function<void(bool)> promptFlag_;
};

// The console on the process's standard input and output; returns when standard input ends or fails.
// Start-up runs it on a thread of its own, last.
void startCLI(ConsoleServices services);
// The same loop over any stream and output, for tests and tools.
void startCLI(ConsoleServices services, std::istream& in, const Output& out);

// What "logs clear" does: removes the daily log files directly in dir, in name order; other programs'
// "*.log" files stay.
struct LogClearResult {
  std::int64_t files = 0;  // removed
  std::int64_t bytes = 0;  // sizes of all matches, including those whose removal failed
};
LogClearResult clearLogFiles(const std::filesystem::path& dir);

}  // namespace qs::console
