#include "transfer/tus_protocol.h"

#include <array>
#include <charconv>

#include "core/base64.h"
#include "core/format.h"
#include "core/json_text.h"
#include "core/unicode_text.h"
#include "http/date_header.h"
#include "transfer/incoming_file.h"

namespace qs::transfer {

namespace {

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

MetadataToken tokenFromMetadata(std::string_view metadata) {
  using State = MetadataToken::State;
  MetadataToken found;
  while (!metadata.empty()) {
    const auto comma = metadata.find(',');
    const std::string_view pair = trimAscii(metadata.substr(0, comma));
    metadata = comma == std::string_view::npos ? std::string_view() : metadata.substr(comma + 1);
    const auto space = pair.find(' ');
    const std::string_view key = pair.substr(0, space);
    if (key != "token") continue;
    const std::string_view value = space == std::string_view::npos ? std::string_view() : trimAscii(pair.substr(space));
    if (value.find(' ') != std::string_view::npos) return {State::Malformed, {}};
    const auto decoded = decodeBase64(value);
    if (!decoded) return {State::Malformed, {}};
    const std::string_view trimmed = trimUnicodeSpace(*decoded);
    if (trimmed.empty()) return {State::Missing, {}};
    return {State::Present, std::string(trimmed)};  // the first pair of the key counts
  }
  return found;
}

std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool isOffsetStream(const std::string* contentType) {
  if (!contentType) return false;
  std::string_view type = *contentType;
  type = trimAscii(type.substr(0, type.find(';')));
  return keyEquals(type, kOffsetStream);
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  char text[http::kImfFixdateSize];
  http::formatImfFixdate(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(), text);
  return std::string(text, http::kImfFixdateSize);
}

std::string maskUploadId(std::string text, const std::string& id) {
  const std::string masked = maskToken(id);
  for (std::size_t at; !id.empty() && (at = text.find(id)) != std::string::npos;) text.replace(at, id.size(), masked);
  return text;
}

std::string newUploadId(const RandomBytes& random) {
  std::uint8_t id[16];
  random(id);
  return hex(id);
}

}  // namespace qs::transfer
