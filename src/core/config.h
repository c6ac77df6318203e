#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qs {

// The adjustable settings, persisted in config.json. Field names follow the file's sections.
struct Config {
  struct LoggingSection {
    bool Enabled = false;
    std::int64_t RetentionDays = 7;
    std::string LogDir = "./logs";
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

// Integer fields below 1 take their defaults; an empty log directory becomes "./logs".
void repairConfig(Config& config);
// The file's normal form: two-blank indent, sections and fields in their fixed order, no final line feed.
std::string encodeConfig(const Config& config);
// Lenient decoding over the defaults: keys match without regard to case, unknown keys are ignored and a
// value of the wrong type leaves its field at the default. Returns false when the text is not valid JSON
// (then nothing is taken and error, when given, receives the parser's reason).
bool decodeConfigLenient(std::string_view text, Config& into, std::string* error = nullptr);

// The one configuration instance and its reader/writer lock. Thread-safe.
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
  // A copy taken under the read lock.
  Config snapshot() const;
  // Runs change under the write lock, repairs and saves; returns the values now in force.
  Config update(const std::function<void(Config&)>& change);
  const std::filesystem::path& file() const { return file_; }

 private:
  void saveLocked();  // caller holds the write lock

  std::filesystem::path file_;
  mutable std::shared_mutex mutex_;
  Config config_;
};

// The WARN line's message for a load that met an invalid file; empty when the file was valid or missing.
std::string invalidConfigWarning(const ConfigStore::LoadOutcome& outcome);

}  // namespace qs
