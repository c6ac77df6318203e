#include "core/config.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/file_modes.h"
#include "core/json_text.h"

namespace qs {
namespace fs = std::filesystem;
using json = nlohmann::json;

void repairConfig(Config& c) {
  const Config d;
  auto fix = [](std::int64_t& v, std::int64_t def) {
    if (v < 1) v = def;
  };
  fix(c.Logging.RetentionDays, d.Logging.RetentionDays);
  if (c.Logging.LogDir.empty()) c.Logging.LogDir = d.Logging.LogDir;
  fix(c.Fail2Ban.Threshold, d.Fail2Ban.Threshold);
  fix(c.Fail2Ban.WindowSeconds, d.Fail2Ban.WindowSeconds);
  fix(c.Fail2Ban.BanDurationMinutes, d.Fail2Ban.BanDurationMinutes);
  fix(c.RateLimit.MaxRequests, d.RateLimit.MaxRequests);
  fix(c.RateLimit.WindowSeconds, d.RateLimit.WindowSeconds);
  fix(c.RateLimit.BlockDurationMinutes, d.RateLimit.BlockDurationMinutes);
  fix(c.DownloadFailLimit.MaxAttempts, d.DownloadFailLimit.MaxAttempts);
  fix(c.DownloadFailLimit.WindowSeconds, d.DownloadFailLimit.WindowSeconds);
  fix(c.DownloadFailLimit.BlockDurationMinutes, d.DownloadFailLimit.BlockDurationMinutes);
}

fs::path logDirectory(const Config::LoggingSection& logging) {
  return logging.LogDir.empty() ? fs::path(kDefaultLogDir) : fs::path(logging.LogDir);
}

std::string encodeConfig(const Config& c) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  auto i = [](std::int64_t v) { return std::to_string(v); };
  std::string out;
  out += "{\n";
  out += "  \"logging\": {\n";
  out += "    \"enabled\": " + std::string(b(c.Logging.Enabled)) + ",\n";
  out += "    \"retention_days\": " + i(c.Logging.RetentionDays) + ",\n";
  out += "    \"log_dir\": " + jsonQuote(c.Logging.LogDir) + "\n";
  out += "  },\n";
  out += "  \"fail2ban\": {\n";
  out += "    \"enabled\": " + std::string(b(c.Fail2Ban.Enabled)) + ",\n";
  out += "    \"threshold\": " + i(c.Fail2Ban.Threshold) + ",\n";
  out += "    \"window_seconds\": " + i(c.Fail2Ban.WindowSeconds) + ",\n";
  out += "    \"ban_duration_minutes\": " + i(c.Fail2Ban.BanDurationMinutes) + "\n";
  out += "  },\n";
  out += "  \"rate_limit\": {\n";
  out += "    \"max_requests\": " + i(c.RateLimit.MaxRequests) + ",\n";
  out += "    \"window_seconds\": " + i(c.RateLimit.WindowSeconds) + ",\n";
  out += "    \"block_duration_minutes\": " + i(c.RateLimit.BlockDurationMinutes) + "\n";
  out += "  },\n";
  out += "  \"download_fail_limit\": {\n";
  out += "    \"max_attempts\": " + i(c.DownloadFailLimit.MaxAttempts) + ",\n";
  out += "    \"window_seconds\": " + i(c.DownloadFailLimit.WindowSeconds) + ",\n";
  out += "    \"block_duration_minutes\": " + i(c.DownloadFailLimit.BlockDurationMinutes) + "\n";
  out += "  }\n";
  out += "}";
  return out;
}

namespace {
// Visits the members of obj whose key equals name without regard to case, in document order, so a later
// duplicate wins like it does for every lenient reader of our files.
template <class F>
void eachMember(const json& obj, std::string_view name, F&& f) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (keyEquals(it.key(), name)) f(it.value());
}

void takeInt(const json& obj, std::string_view name, std::int64_t& field) {
  eachMember(obj, name, [&](const json& v) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
      field = v.get<std::int64_t>();
  });
}
void takeBool(const json& obj, std::string_view name, bool& field) {
  eachMember(obj, name, [&](const json& v) {
    if (v.is_boolean()) field = v.get<bool>();
  });
}
void takeString(const json& obj, std::string_view name, std::string& field) {
  eachMember(obj, name, [&](const json& v) {
    if (v.is_string()) field = v.get<std::string>();
  });
}
}  // namespace

const char* errorCategoryName(ConfigErrc) { return "config"; }

std::string_view errorMessage(ConfigErrc e) {
  switch (e) {
    case ConfigErrc::InvalidJson:
      return "not valid JSON";
  }
  return "unknown";
}

Result<void> decodeConfigLenient(std::string_view text, Config& c) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Error{ConfigErrc::InvalidJson, std::string(withoutJsonExceptionId(e.what()))};
  }
  eachMember(doc, "logging", [&](const json& s) {
    takeBool(s, "enabled", c.Logging.Enabled);
    takeInt(s, "retention_days", c.Logging.RetentionDays);
    takeString(s, "log_dir", c.Logging.LogDir);
  });
  eachMember(doc, "fail2ban", [&](const json& s) {
    takeBool(s, "enabled", c.Fail2Ban.Enabled);
    takeInt(s, "threshold", c.Fail2Ban.Threshold);
    takeInt(s, "window_seconds", c.Fail2Ban.WindowSeconds);
    takeInt(s, "ban_duration_minutes", c.Fail2Ban.BanDurationMinutes);
  });
  eachMember(doc, "rate_limit", [&](const json& s) {
    takeInt(s, "max_requests", c.RateLimit.MaxRequests);
    takeInt(s, "window_seconds", c.RateLimit.WindowSeconds);
    takeInt(s, "block_duration_minutes", c.RateLimit.BlockDurationMinutes);
  });
  eachMember(doc, "download_fail_limit", [&](const json& s) {
    takeInt(s, "max_attempts", c.DownloadFailLimit.MaxAttempts);
    takeInt(s, "window_seconds", c.DownloadFailLimit.WindowSeconds);
    takeInt(s, "block_duration_minutes", c.DownloadFailLimit.BlockDurationMinutes);
  });
  return {};
}

ConfigStore::ConfigStore(fs::path file)
    : file_(std::move(file)), current_(std::make_shared<const Config>()) {}

ConfigStore::LoadOutcome ConfigStore::load() {
  std::lock_guard lock(writeMutex_);
  LoadOutcome outcome;
  Config config;
  std::ifstream in(file_, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) {
      const std::string content = text.str();
      if (const auto decoded = decodeConfigLenient(content, config); !decoded) {
        outcome.invalidJson = decoded.error().message();
        // Keep the operator's text before the rewrite below replaces it; a copy readable by no more
        // people than the file itself.
        fs::path backup = file_;
        backup += ".bak";
        struct stat st {};
        const mode_t mode = ::stat(file_.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0644;
        if (replaceFileContent(backup, content, mode)) {
          publish(std::move(config));
          return outcome;  // without a copy the file stays as it is
        }
        outcome.backup = backup;
      }
    }
  }
  publish(std::move(config));
  save(*current());
  return outcome;
}

Config ConfigStore::update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(writeMutex_);
  Config next = *current();
  change(next);
  publish(std::move(next));
  const std::shared_ptr<const Config> now = current();
  save(*now);
  return *now;
}

void ConfigStore::publish(Config next) {
  repairConfig(next);
  std::shared_ptr<const Config> published = std::make_shared<const Config>(std::move(next));
  std::lock_guard lock(currentMutex_);
  current_.swap(published);  // the old snapshot is freed after the lock, by whoever holds it last
}

void ConfigStore::save(const Config& config) const {
  // Written beside and renamed over, so a failed write never leaves a truncated file behind; a failure
  // keeps the old content and is not reported.
  [[maybe_unused]] const std::error_code ec = replaceFileContent(file_, encodeConfig(config), 0644);
}

std::string invalidConfigWarning(const ConfigStore::LoadOutcome& outcome) {
  if (!outcome.invalidJson) return {};
  if (outcome.backup)
    return "config.json was not valid JSON; its previous content was saved to " + outcome.backup->string();
  return "config.json was not valid JSON (" + *outcome.invalidJson +
         "); it could not be copied to config.json.bak and was left unchanged";
}

}  // namespace qs
