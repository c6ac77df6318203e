#pragma once
// The name of the event log's daily files, "quillsparrow_YYYY-MM-DD.log". The log directory may be shared
// with other programs, so whatever deletes log files deletes only names of this form.
#include <string>
#include <string_view>

namespace qs {

inline constexpr std::string_view kDailyLogPrefix = "quillsparrow_";
inline constexpr std::string_view kDailyLogSuffix = ".log";

// date is the local date as "YYYY-MM-DD".
inline std::string dailyLogFileName(std::string_view date) {
  std::string name(kDailyLogPrefix);
  name += date;
  name += kDailyLogSuffix;
  return name;
}

inline bool isDailyLogFileName(std::string_view name) {
  if (!name.starts_with(kDailyLogPrefix) || !name.ends_with(kDailyLogSuffix)) return false;
  name.remove_prefix(kDailyLogPrefix.size());
  name.remove_suffix(kDailyLogSuffix.size());
  constexpr std::string_view kForm = "dddd-dd-dd";
  if (name.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kForm[i] == 'd' ? !digit : name[i] != kForm[i]) return false;
  }
  return true;
}

}  // namespace qs
