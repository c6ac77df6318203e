#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_category.h"
#include "core/paths.h"
#include "core/result.h"

namespace qs {

// The adjustable settings, persisted in config.json. Field names follow the file's sections.
struct Config {
  struct LoggingSection {
    bool Enabled = false;
    std::int64_t RetentionDays = 7;
    std::string LogDir = std::string(kDefaultLogDir);
  } Logging;
  struct Fail2BanSection {
    bool Enabled = true;
    std::int64_t Threshold = 5;
    std::int64_t WindowSeconds = 60;
    std::int64_t BanDurationMinutes = 30;
  } Fail2Ban;
  struct RateLimitSection {
    std::int64_t MaxRequests = 3;
    std::int64_t WindowSeconds = 60;
    std::int64_t BlockDurationMinutes = 5;
  } RateLimit;
  struct DownloadFailLimitSection {
    std::int64_t MaxAttempts = 10;
    std::int64_t WindowSeconds = 60;
    std::int64_t BlockDurationMinutes = 5;
  } DownloadFailLimit;
};

// Integer fields below 1 take their defaults; an empty log directory becomes the default one.
void repairConfig(Config& config);
// Where the daily log files go: the configured directory, or the default one when none is set.
std::filesystem::path logDirectory(const Config::LoggingSection& logging);
// The file's normal form: two-blank indent, sections and fields in their fixed order, no final line feed.
std::string encodeConfig(const Config& config);
enum class ConfigErrc {
  InvalidJson = 1,  // the parser's reason is the detail
};

}  // namespace qs

QS_ERROR_CODE_ENUM(qs, ConfigErrc);

namespace qs {

// Lenient decoding over the defaults: keys match without regard to case, unknown keys are ignored and a
// value of the wrong type leaves its field at the default. Fails with InvalidJson when the text is not
// valid JSON; then nothing is taken.
Result<void> decodeConfigLenient(std::string_view text, Config& into);

// The one configuration instance, held as an immutable snapshot. Readers take the snapshot in force
// without waiting, even while a change writes config.json; changes run one at a time, each publishing a
// new snapshot and then writing it, so the file always ends up holding the last snapshot published.
// Thread-safe.
class ConfigStore {
 public:
  explicit ConfigStore(std::filesystem::path file);

  struct LoadOutcome {
    // Set when the file was not valid JSON: the parser's reason.
    std::optional<std::string> invalidJson;
    // Where the text of an invalid file was copied before the file was rewritten. Unset for an invalid file
    // whose copy failed: that file is then left as it was, so the operator's text is never lost.
    std::optional<std::filesystem::path> backup;
  };
  // Resets to the defaults, reads the file leniently and rewrites it in normal form. Never fails.
  LoadOutcome load();
  // The values in force; never null, never changed once published.
  std::shared_ptr<const Config> current() const {
    std::lock_guard lock(currentMutex_);
    return current_;
  }
  // A copy of the values in force.
  Config snapshot() const { return *current(); }
  // Applies change to a copy of the values in force, repairs it, publishes it and saves it (the file
  // write holds only the writers' own lock); returns the values now in force.
  Config update(const std::function<void(Config&)>& change);
  const std::filesystem::path& file() const { return file_; }

 private:
  void publish(Config next);  // caller holds writeMutex_
  void save(const Config& config) const;

  std::filesystem::path file_;
  std::mutex writeMutex_;  // one change, with its file write, at a time
  // Held only to copy or replace the pointer, never while a snapshot is built or written. (A mutex rather
  // than std::atomic<std::shared_ptr>: this library's version of that is a lock ThreadSanitizer cannot see.)
  mutable std::mutex currentMutex_;
  std::shared_ptr<const Config> current_;
};

// The WARN line's message for a load that met an invalid file; empty when the file was valid or missing.
std::string invalidConfigWarning(const ConfigStore::LoadOutcome& outcome);

}  // namespace qs
