#pragma once
// The Date field of every answer: the time of the answer's second as an IMF-fixdate, formatted once a second on
// each thread rather than once per answer.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace qs::http {

// "Sun, 06 Nov 1994 08:49:37 GMT": always this many characters, for the years 0000 to 9999.
constexpr std::size_t kImfFixdateSize = 29;

// Writes the IMF-fixdate of a second of UTC, counted from the Unix epoch, into out; a second outside the years
// 0000 to 9999 is written as the nearest one inside them.
void formatImfFixdate(std::int64_t unixSeconds, char (&out)[kImfFixdateSize]);

// The last second formatted and its text; a new second formats anew.
class DateText {
 public:
  std::string_view at(std::int64_t unixSeconds) {
    if (unixSeconds != second_) {
      formatImfFixdate(unixSeconds, text_);
      second_ = unixSeconds;
    }
    return {text_, kImfFixdateSize};
  }

 private:
  std::int64_t second_ = std::numeric_limits<std::int64_t>::min();
  char text_[kImfFixdateSize] = {};
};

// The Date value for an answer sent now, by the wall clock's coarse reading. Valid on the calling thread until it
// next calls this: copy it before suspending.
std::string_view dateNow();

}  // namespace qs::http
