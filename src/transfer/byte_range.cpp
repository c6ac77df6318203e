#include "transfer/byte_range.h"

#include <openssl/evp.h>

#include <charconv>
#include <limits>
#include <optional>

#include "core/format.h"

namespace qs::transfer {

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

std::string_view trimWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One or more digits; a number past 64 bits saturates, which no payload reaches.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (const char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return kUnbounded;
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

struct Span {
  bool suffix = false;
  std::uint64_t first = 0;
  std::uint64_t last = kUnbounded;  // or the suffix's length
};

std::optional<Span> parseSpan(std::string_view s) {
  const auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (dash == 0) {
    const auto length = digits(s.substr(1));
    if (!length) return std::nullopt;
    return Span{true, 0, *length};
  }
  const auto first = digits(s.substr(0, dash));
  if (!first) return std::nullopt;
  Span span{false, *first, kUnbounded};
  if (dash + 1 < s.size()) {
    const auto last = digits(s.substr(dash + 1));
    if (!last || *last < *first) return std::nullopt;
    span.last = *last;
  }
  return span;
}

// The one range of a well-formed byte-range field; nothing for a malformed one, or one with several ranges.
std::optional<Span> singleRange(std::string_view value) {
  value = trimWhitespace(value);
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || !equalsIgnoringCase(value.substr(0, eq), "bytes")) return std::nullopt;
  std::optional<Span> only;
  std::size_t count = 0;
  std::string_view rest = value.substr(eq + 1);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view element = trimWhitespace(rest.substr(0, comma));
    if (!element.empty()) {  // a list may carry empty elements
      const auto span = parseSpan(element);
      if (!span) return std::nullopt;
      ++count;
      only = span;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count != 1) return std::nullopt;
  return only;
}

}  // namespace

RangeDecision decideRange(const std::string* range, const std::string* ifRange, std::string_view tag,
                          std::uint64_t size) {
  if (range == nullptr) return {};
  // Only the current strong tag lets the range apply: another tag, a weak one or a date asks for the whole of a
  // payload that may have changed since.
  if (ifRange != nullptr && trimWhitespace(*ifRange) != tag) return {};
  const auto span = singleRange(*range);
  if (!span) return {};
  if (span->suffix) {
    if (span->last == 0) return {RangeAnswer::Unsatisfiable};
    if (size == 0) return {};  // nothing to cut a part from: the empty whole
    const std::uint64_t length = std::min(span->last, size);
    return {RangeAnswer::Part, size - length, size - 1};
  }
  if (span->first >= size) return {RangeAnswer::Unsatisfiable};
  return {RangeAnswer::Part, span->first, std::min(span->last, size - 1)};
}

std::string payloadTag(std::string_view storedName, std::uint64_t size) {
  const std::string named = std::string(storedName) + '\n' + std::to_string(size);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(named.data(), named.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string out = "\"";
  for (unsigned int i = 0; i < 16 && i < length; ++i) out += sformat("%02x", digest[i]);
  return out + "\"";
}

std::string contentRange(const RangeDecision& part, std::uint64_t size) {
  return "bytes " + std::to_string(part.first) + "-" + std::to_string(part.last) + "/" + std::to_string(size);
}

}  // namespace qs::transfer
