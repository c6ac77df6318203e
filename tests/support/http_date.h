#pragma once
// The Date field that every answer of the server carries: reading it back, and taking it out of an answer that a
// test compares whole.
#include <time.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace qs::testing {

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") read by the C library; nullopt for any other text.
inline std::optional<std::chrono::system_clock::time_point> parseImfFixdate(std::string_view text) {
  static const std::regex form("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  const std::string copy(text);
  if (!std::regex_match(copy, form)) return std::nullopt;
  tm fields{};
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  if (!end || *end != '\0') return std::nullopt;
  // strptime takes any weekday name: the one written must be the date's own.
  const int weekday = fields.tm_wday;
  const time_t seconds = ::timegm(&fields);
  if (fields.tm_wday != weekday) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

// The value of the one Date field of an answer head ("Name: value" lines, either spelling of the name); nullopt
// when there is none or more than one.
inline std::optional<std::string> dateField(const std::string& head) {
  static const std::regex line("(^|\n)[Dd]ate: ([^\r\n]*)\r?\n");
  std::optional<std::string> found;
  for (std::sregex_iterator it(head.begin(), head.end(), line), end; it != end; ++it) {
    if (found) return std::nullopt;
    found = (*it)[2].str();
  }
  return found;
}

// True when value is an IMF-fixdate within a generous minute of the wall clock.
inline bool isDateOfNow(std::string_view value) {
  const auto when = parseImfFixdate(value);
  if (!when) return false;
  const auto off = std::chrono::system_clock::now() - *when;
  return off < std::chrono::minutes(1) && off > -std::chrono::minutes(1);
}

// True when the head has exactly one Date field, and it is of now.
inline bool datedNow(const std::string& head) {
  const auto value = dateField(head);
  return value && isDateOfNow(*value);
}

// The answers' text without their well-formed Date lines, so that the rest can be compared exactly.
inline std::string withoutDates(const std::string& answers) {
  static const std::regex line(
      "\r\n[Dd]ate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(answers, line, "\r\n");
}

}  // namespace qs::testing
