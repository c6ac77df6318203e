#include "core/unicode_text.h"

#include <locale.h>
#include <wctype.h>

#include <optional>

namespace qs {
namespace {

struct Decoded {
  char32_t codePoint;
  std::size_t length;  // bytes taken from the text
};

// One UTF-8 sequence at the start of s; nothing for a malformed or overlong one.
std::optional<Decoded> decodeOne(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, n};
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library's UTF-8 case tables, opened once; nothing on a system without the C.UTF-8 locale.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Used only without the C library's tables: the Latin, Greek and Cyrillic capitals an operator may type.
char32_t lowerFallback(char32_t cp) {
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
      (cp >= 0x410 && cp <= 0x42F))
    return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  // Latin Extended-A pairs each capital with the small letter after it; the pairs start on even code
  // points, then on odd ones from U+0139 to U+0148 and from U+0179 to U+017E.
  const bool oddPairs = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
  const bool evenPairs = (cp >= 0x100 && cp <= 0x137 && cp != 0x130) || (cp >= 0x14A && cp <= 0x177);
  if ((oddPairs && cp % 2 == 1) || (evenPairs && cp % 2 == 0)) return cp + 1;
  if (cp == 0x178) return 0xFF;
  if (cp == 0x1E9E) return 0xDF;
  return cp;
}

char32_t lowerOne(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (const locale_t loc = utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  return lowerFallback(cp);
}

// The white space at the start (front) or end of s: its byte length, 0 when there is none.
std::size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto d = decodeOne(s);
  return d && isUnicodeSpace(d->codePoint) ? d->length : 0;
}

std::size_t spaceAtBack(std::string_view s) {
  // A UTF-8 sequence is at most 4 bytes; try each start that could end exactly at the back.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    const auto d = decodeOne(tail);
    if (d && d->length == n) return isUnicodeSpace(d->codePoint) ? n : 0;
  }
  return 0;
}

}  // namespace

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string lowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto d = decodeOne(text);
    if (!d) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    encode(lowerOne(d->codePoint), out);
    text.remove_prefix(d->length);
  }
  return out;
}

std::size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto d = decodeOne(text);
  return d ? d->length : 0;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8SequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  while (const std::size_t n = spaceAtFront(text)) text.remove_prefix(n);
  while (const std::size_t n = spaceAtBack(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> splitUnicodeWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t n = spaceAtFront(text.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto d = decodeOne(text);
    text.remove_prefix(d ? d->length : 1);
    ++count;
  }
  return count;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = characterCount(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

}  // namespace qs
