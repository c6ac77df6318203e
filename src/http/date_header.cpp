#include "http/date_header.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace qs::http {

namespace {
constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The first and last seconds of the years that four digits can show.
constexpr std::int64_t kFirstSecond = -62167219200;  // 0000-01-01 00:00:00
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31 23:59:59

char* put2(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
  return at + 2;
}

char* put3(char* at, const char (&name)[4]) {
  std::copy(name, name + 3, at);
  return at + 3;
}
}  // namespace

void formatImfFixdate(std::int64_t unixSeconds, char (&out)[kImfFixdateSize]) {
  using namespace std::chrono;
  const sys_seconds t{seconds(std::clamp(unixSeconds, kFirstSecond, kLastSecond))};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{t - day};
  const auto y = static_cast<unsigned>(static_cast<int>(date.year()));
  char* at = out;
  at = put3(at, kDays[weekday(day).c_encoding()]);
  *at++ = ',';
  *at++ = ' ';
  at = put2(at, static_cast<unsigned>(date.day()));
  *at++ = ' ';
  at = put3(at, kMonths[static_cast<unsigned>(date.month()) - 1]);
  *at++ = ' ';
  at = put2(at, y / 100);
  at = put2(at, y % 100);
  *at++ = ' ';
  at = put2(at, static_cast<unsigned>(clock.hours().count()));
  *at++ = ':';
  at = put2(at, static_cast<unsigned>(clock.minutes().count()));
  *at++ = ':';
  at = put2(at, static_cast<unsigned>(clock.seconds().count()));
  std::copy_n(" GMT", 4, at);
}

std::string_view dateNow() {
  // The coarse clock costs no system call; its few milliseconds of lag are far inside the field's one second.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  static thread_local DateText text;
  return text.at(ts.tv_sec);
}

}  // namespace qs::http
