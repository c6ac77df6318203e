#pragma once
// The console's "config" command: views of the settings and changes that take effect at once and are saved
// to config.json. Replies go to the console only, so configuration changes leave no trace in the log files.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qs {

class ConfigStore;
class EventLog;
struct Config;

// Runs one "config" line, given as its words as typed (the first is the command word itself), and returns
// the console text to print. A change is in force at once and saved before the reply. The only event logged
// is the warning of a reload that met a file which is not valid JSON, as at start.
std::string handleConfigCommand(ConfigStore& config, EventLog& log, std::span<const std::string_view> words);

// "config show" and "config help" for the given values.
std::string configShowText(const Config& config);
std::string configHelpText(const Config& config);

// An optional sign, one or more decimal digits and nothing else, within the signed 64-bit range
// ("+14" and "007" read; "1e3", "12.5", "ten" and out-of-range numbers do not).
std::optional<std::int64_t> parseWholeNumber(std::string_view word);

}  // namespace qs
