#pragma once
// What libpq hands back as text: its messages, and the numbers in result cells.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace qs::transfer::pg {

// libpq's message on one line: its line breaks and indents become single spaces.
inline std::string oneLine(const char* text) {
  std::string s;
  for (const char* p = text ? text : ""; *p; ++p) {
    const bool blank = *p == '\n' || *p == '\t' || *p == '\r' || *p == ' ';
    if (!blank) s += *p;
    else if (!s.empty() && s.back() != ' ') s += ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s.empty() ? std::string("unknown error") : s;
}

// A cell's integer; 0 for a null or malformed cell.
inline std::int64_t toInt64(const char* text) {
  std::int64_t v = 0;
  if (text) std::from_chars(text, text + std::strlen(text), v);
  return v;
}

}  // namespace qs::transfer::pg
