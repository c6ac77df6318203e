#include "console/config_commands.h"

#include <array>
#include <charconv>

#include "core/config.h"
#include "core/event_log.h"
#include "core/format.h"
#include "core/unicode_text.h"

namespace qs {
namespace {

constexpr const char* kMissingKey = "\n[ERROR] Missing setting key. Type 'config help' for syntax.\n\n";

const char* truth(bool v) { return v ? "true" : "false"; }
long long ll(std::int64_t v) { return static_cast<long long>(v); }

// The three values of a triple key, or nothing when any is not a whole number of at least 1.
std::optional<std::array<std::int64_t, 3>> positiveTriple(std::span<const std::string_view> words) {
  std::array<std::int64_t, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = parseWholeNumber(words[3 + i]);
    if (!v || *v < 1) return std::nullopt;
    values[i] = *v;
  }
  return values;
}

std::string setLogging(ConfigStore& store, std::string_view value) {
  const std::string v = lowerUnicode(value);
  const bool on = v == "on" || v == "true" || v == "1" || v == "enable" || v == "yes";
  const bool off = v == "off" || v == "false" || v == "0" || v == "disable" || v == "no";
  if (!on && !off) return "\n[ERROR] Invalid parameter. Use 'config set log on' or 'config set log off'.\n\n";
  store.update([on](Config& c) { c.Logging.Enabled = on; });
  return on ? "\n[SUCCESS] Daily file logging enabled.\n\n" : "\n[SUCCESS] Daily file logging disabled.\n\n";
}

std::string setRetention(ConfigStore& store, std::string_view value) {
  const auto days = parseWholeNumber(value);
  if (!days || *days < 1) return "\n[ERROR] Retention days must be a positive integer.\n\n";
  store.update([d = *days](Config& c) { c.Logging.RetentionDays = d; });
  return sformat("\n[SUCCESS] Log retention period set to %lld day(s).\n\n", ll(*days));
}

std::string configSet(ConfigStore& store, std::span<const std::string_view> words) {
  if (words.size() < 3) return kMissingKey;
  const std::string key = lowerUnicode(words[2]);
  const std::size_t values = words.size() - 3;

  if (key == "log" || key == "logging") {
    if (values < 1) return "\n[ERROR] Usage: config set log <on|off>\n\n";
    return setLogging(store, words[3]);
  }
  if (key == "log-days" || key == "logdays" || key == "retention") {
    if (values < 1) return "\n[ERROR] Usage: config set log-days <days>\n\n";
    return setRetention(store, words[3]);
  }
  if (key == "fail2ban" || key == "f2b") {
    if (values < 3) return "\n[ERROR] Usage: config set fail2ban <threshold> <window_sec> <ban_min>\n\n";
    const auto v = positiveTriple(words);
    if (!v) return "\n[ERROR] All fail2ban parameters must be positive integers.\n\n";
    store.update([&v](Config& c) {
      c.Fail2Ban.Threshold = (*v)[0];
      c.Fail2Ban.WindowSeconds = (*v)[1];
      c.Fail2Ban.BanDurationMinutes = (*v)[2];
    });
    return sformat("\n[SUCCESS] Fail2Ban settings updated: Threshold=%lld, Window=%llds, BanDuration=%lldm.\n\n",
                   ll((*v)[0]), ll((*v)[1]), ll((*v)[2]));
  }
  if (key == "uploadlimit" || key == "upload-limit") {
    if (values < 3) return "\n[ERROR] Usage: config set uploadlimit <max_requests> <window_sec> <block_min>\n\n";
    const auto v = positiveTriple(words);
    if (!v) return "\n[ERROR] All uploadlimit parameters must be positive integers.\n\n";
    store.update([&v](Config& c) {
      c.RateLimit.MaxRequests = (*v)[0];
      c.RateLimit.WindowSeconds = (*v)[1];
      c.RateLimit.BlockDurationMinutes = (*v)[2];
    });
    return sformat("\n[SUCCESS] Upload limit settings updated: Max=%lld req, Window=%llds, BlockDuration=%lldm.\n\n",
                   ll((*v)[0]), ll((*v)[1]), ll((*v)[2]));
  }
  if (key == "downloadlimit" || key == "download-limit") {
    if (values < 3) return "\n[ERROR] Usage: config set downloadlimit <max_attempts> <window_sec> <block_min>\n\n";
    const auto v = positiveTriple(words);
    if (!v) return "\n[ERROR] All downloadlimit parameters must be positive integers.\n\n";
    store.update([&v](Config& c) {
      c.DownloadFailLimit.MaxAttempts = (*v)[0];
      c.DownloadFailLimit.WindowSeconds = (*v)[1];
      c.DownloadFailLimit.BlockDurationMinutes = (*v)[2];
    });
    return sformat(
        "\n[SUCCESS] Download 404 limit settings updated: Max=%lld attempts, Window=%llds, BlockDuration=%lldm.\n\n",
        ll((*v)[0]), ll((*v)[1]), ll((*v)[2]));
  }
  return sformat("\n[ERROR] Unknown config key: '%s'. Type 'config help' for available keys.\n\n", key.c_str());
}

}  // namespace

std::optional<std::int64_t> parseWholeNumber(std::string_view word) {
  const auto number = signedDigits(word);
  if (!number) return std::nullopt;
  // Parsed with its sign, so the most negative 64-bit value is still in range.
  std::string text;
  text.reserve(number->digits.size() + 1);
  if (number->negative) text += '-';
  text.append(number->digits);
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string configShowText(const Config& c) {
  std::string out = "\n================= quillSparrow Configuration =================\n";
  out += " Logging:\n";
  out += sformat("   Enabled:        %s\n", truth(c.Logging.Enabled));
  out += sformat("   Retention:      %lld days\n", ll(c.Logging.RetentionDays));
  out += sformat("   Directory:      %s\n", c.Logging.LogDir.c_str());
  out += " Fail2Ban:\n";
  out += sformat("   Enabled:        %s\n", truth(c.Fail2Ban.Enabled));
  out += sformat("   Threshold:      %lld infraction(s)\n", ll(c.Fail2Ban.Threshold));
  out += sformat("   Window:         %lld seconds\n", ll(c.Fail2Ban.WindowSeconds));
  out += sformat("   Ban Duration:   %lld minutes\n", ll(c.Fail2Ban.BanDurationMinutes));
  out += " Upload Rate Limiting:\n";
  out += sformat("   Max Requests:   %lld requests\n", ll(c.RateLimit.MaxRequests));
  out += sformat("   Window:         %lld seconds\n", ll(c.RateLimit.WindowSeconds));
  out += sformat("   Block Duration: %lld minutes\n", ll(c.RateLimit.BlockDurationMinutes));
  out += " Download 404 Limit:\n";
  out += sformat("   Max Attempts:   %lld invalid attempts\n", ll(c.DownloadFailLimit.MaxAttempts));
  out += sformat("   Window:         %lld seconds\n", ll(c.DownloadFailLimit.WindowSeconds));
  out += sformat("   Block Duration: %lld minutes\n", ll(c.DownloadFailLimit.BlockDurationMinutes));
  out += std::string(62, '=') + "\n\n";
  return out;
}

std::string configHelpText(const Config& c) {
  std::string out = "\n================ Configuration CLI Help ================\n\n";
  out += "Available config commands and current settings:\n\n";
  out += "  config show\n";
  out += "    Display current configuration settings.\n\n";
  out += "  config set log <on|off>\n";
  out += "    Enable or disable daily file logging to disk.\n";
  out += sformat("    Current value: %s (directory: %s)\n\n", truth(c.Logging.Enabled), c.Logging.LogDir.c_str());
  out += "  config set log-days <days>\n";
  out += "    Set log retention period in days (older logs deleted during cleanup).\n";
  out += sformat("    Current value: %lld day(s)\n\n", ll(c.Logging.RetentionDays));
  out += "  config set fail2ban <threshold> <window_sec> <ban_min>\n";
  out += "    Configure Fail2Ban scanner and handshake abuse protection.\n";
  out +=
      sformat("    Current value: threshold=%lld, window=%llds, ban=%lldm (enabled: %s)\n\n", ll(c.Fail2Ban.Threshold),
              ll(c.Fail2Ban.WindowSeconds), ll(c.Fail2Ban.BanDurationMinutes), truth(c.Fail2Ban.Enabled));
  out += "  config set uploadlimit <max_req> <window_sec> <block_min>\n";
  out += "    Configure upload rate limiting per remote IP address (Alias: upload-limit).\n";
  out += sformat("    Current value: max=%lld requests, window=%llds, block=%lldm\n\n", ll(c.RateLimit.MaxRequests),
                 ll(c.RateLimit.WindowSeconds), ll(c.RateLimit.BlockDurationMinutes));
  out += "  config set downloadlimit <max_attempts> <window_sec> <block_min>\n";
  out += "    Configure brute-force protection for failed (404) downloads (Alias: download-limit).\n";
  out += sformat("    Current value: max=%lld attempts, window=%llds, block=%lldm\n\n",
                 ll(c.DownloadFailLimit.MaxAttempts), ll(c.DownloadFailLimit.WindowSeconds),
                 ll(c.DownloadFailLimit.BlockDurationMinutes));
  out += "  config reload\n";
  out += "    Reload configuration settings from config.json.\n\n";
  out += "  config reset\n";
  out += "    Reset all configuration parameters to default factory settings.\n\n";
  out += "  logs clear\n";
  out += "    Immediately delete all log files and report freed disk space.\n";
  out += std::string(56, '=') + "\n\n";
  return out;
}

std::string handleConfigCommand(ConfigStore& store, EventLog& log, std::span<const std::string_view> words) {
  if (words.size() < 2) return configShowText(store.snapshot());
  const std::string sub = lowerUnicode(words[1]);
  if (sub == "show") return configShowText(store.snapshot());
  if (sub == "help" || sub == "?") return configHelpText(store.snapshot());
  if (sub == "set") return configSet(store, words);
  if (sub == "reset") {
    store.update([](Config& c) { c = Config{}; });
    return "\n[SUCCESS] Configuration reset to factory defaults.\n\n";
  }
  if (sub == "reload") {
    // A missing or unreadable file leaves the defaults in force and is recreated; that is a success. One
    // that is not valid JSON also leaves the defaults, which the operator must hear about.
    const ConfigStore::LoadOutcome outcome = store.load();
    if (!outcome.invalidJson) return "\n[SUCCESS] Configuration reloaded from config.json.\n\n";
    log.log("WARN", invalidConfigWarning(outcome));
    if (!outcome.backup)
      return sformat("\n[ERROR] config.json is not valid JSON (%s); it could not be copied to config.json.bak, so "
                     "it was left unchanged, and the defaults are in force.\n\n",
                     outcome.invalidJson->c_str());
    return sformat("\n[ERROR] config.json is not valid JSON (%s); it was copied to config.json.bak and the defaults "
                   "are in force.\n\n",
                   outcome.invalidJson->c_str());
  }
  return sformat("\n[ERROR] Unknown config subcommand: '%s'. Type 'config help' for usage.\n\n", sub.c_str());
}

}  // namespace qs
