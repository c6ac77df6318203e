#pragma once
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

using Nanos = std::chrono::nanoseconds;

// Display forms used inside messages. Pure, thread-safe, never fail.
std::string formatBytes(std::int64_t size);        // "1.50 KB", "-5 B"
std::string formatDuration(Nanos duration);         // "< 1 min", "1h 01m", "24 hr"
std::string maskToken(std::string_view token);      // "abcd...wxyz" or "***", its ends made printable
// A client's text made safe for a terminal and a log line: C0 controls, DEL, C1 controls and bytes that
// are not valid UTF-8 become \xHH (one per byte); everything else is kept as it is.
std::string escapeControl(std::string_view text);

// The "%v" form of a duration: hours, minutes and seconds with unit letters (24h0m0s, 1.5s, 350ms).
std::string durationString(Nanos duration);
// Elapsed time as log lines print it: rounded to the millisecond, in the "%v" form.
std::string elapsedString(Nanos elapsed);

// printf-style formatting into a std::string; the compiler checks the arguments.
std::string sformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same over a va_list, for other printf-style functions; args is only copied, so the caller still owns it.
std::string vsformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

std::string_view trimSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);

// RFC 3339 with nanoseconds (trailing zeros dropped) and the local UTC offset ("Z" at offset zero).
std::string formatRFC3339Local(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

// Local calendar forms: "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD".
std::string localDateTime(std::chrono::system_clock::time_point t);
std::string localDate(std::chrono::system_clock::time_point t);

// A word of an optional '+' or '-' and one or more decimal digits, split into its sign and its digits;
// nothing for any other word.
struct SignedDigits {
  bool negative = false;
  std::string_view digits;
};
std::optional<SignedDigits> signedDigits(std::string_view word);

}  // namespace qs
