#include "core/format.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "core/unicode_text.h"

namespace qs {

std::string formatBytes(std::int64_t size) {
  if (size < 1024) return sformat("%lld B", static_cast<long long>(size));
  std::int64_t q = size / 1024;
  std::int64_t divisor = 1024;
  int unit = 0;
  while (q >= 1024) {
    q /= 1024;
    divisor *= 1024;
    ++unit;
  }
  return sformat("%.2f %cB", static_cast<double>(size) / static_cast<double>(divisor), "KMGTPE"[unit]);
}

std::string formatDuration(Nanos duration) {
  using namespace std::chrono;
  if (duration < seconds(60)) return "< 1 min";
  if (duration < hours(1)) return sformat("%lld min", static_cast<long long>(duration_cast<minutes>(duration).count()));
  const long long h = duration_cast<hours>(duration).count();
  const long long m = duration_cast<minutes>(duration).count() % 60;
  if (m == 0) return sformat("%lld hr", h);
  return sformat("%lldh %02lldm", h, m);
}

std::string maskToken(std::string_view token) {
  const std::string_view t = trimUnicodeSpace(token);
  if (t.size() > 8) return escapeControl(t.substr(0, 4)) + "..." + escapeControl(t.substr(t.size() - 4));
  return "***";
}

std::string escapeControl(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char b) {
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  };
  while (!text.empty()) {
    const std::size_t n = utf8SequenceLength(text);
    const auto lead = static_cast<unsigned char>(text.front());
    if (n == 0) {
      escape(lead);
      text.remove_prefix(1);
      continue;
    }
    // C1 controls are U+0080..U+009F, encoded as C2 80..C2 9F.
    const bool control = (n == 1 && (lead < 0x20 || lead == 0x7F)) ||
                         (n == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0);
    if (control) {
      for (std::size_t i = 0; i < n; ++i) escape(static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

namespace {
// Writes v / 10^prec's fraction as ".ddd" without trailing zeros (nothing when zero) and returns v / 10^prec.
std::uint64_t fraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}
}  // namespace

std::string durationString(Nanos duration) {
  const std::int64_t d = duration.count();
  const bool neg = d < 0;
  std::uint64_t u = neg ? -static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1'000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    const std::uint64_t whole = fraction(frac, u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    std::uint64_t secs = fraction(frac, u, 9);
    const std::uint64_t s = secs % 60;
    std::uint64_t mins = secs / 60;
    out = std::to_string(s) + frac + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      const std::uint64_t hrs = mins / 60;
      if (hrs > 0) out = std::to_string(hrs) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string elapsedString(Nanos elapsed) {
  constexpr std::int64_t ms = 1'000'000;
  std::int64_t n = elapsed.count();
  // Half away from zero, like the rest of the system's rounding of elapsed times.
  const std::int64_t r = n % ms;
  n -= r;
  if (r >= ms / 2) n += ms;
  if (r <= -ms / 2) n -= ms;
  return durationString(Nanos(n));
}

std::string vsformat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    va_copy(copy, args);
    std::vsnprintf(out.data(), out.size(), fmt, copy);
    va_end(copy);
    out.resize(static_cast<std::size_t>(n));
  }
  return out;
}

std::string sformat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vsformat(fmt, args);
  va_end(args);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {
std::tm localTm(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
std::chrono::system_clock::time_point floorSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}
}  // namespace

std::string localDateTime(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTm(t);
  return sformat("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
}

std::string localDate(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTm(t);
  return sformat("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string formatRFC3339Local(std::chrono::system_clock::time_point t) {
  const auto secs = floorSeconds(t);
  const std::tm tm = localTm(secs);
  std::string out = sformat("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  fraction(out, static_cast<std::uint64_t>(nanos), 9);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + sformat("%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' ||
      !digits(17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  const sys_days date = year{Y} / month{static_cast<unsigned>(M)} / std::chrono::day{static_cast<unsigned>(D)};
  const auto tp = date + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
  return time_point_cast<system_clock::duration>(tp + nanoseconds{nanos});
}

std::optional<SignedDigits> signedDigits(std::string_view word) {
  SignedDigits out{false, word};
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    out.negative = word.front() == '-';
    out.digits.remove_prefix(1);
  }
  if (out.digits.empty()) return std::nullopt;
  for (const char c : out.digits)
    if (c < '0' || c > '9') return std::nullopt;
  return out;
}

}  // namespace qs
