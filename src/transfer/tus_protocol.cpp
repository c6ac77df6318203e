#include "transfer/tus_protocol.h"

#include <array>
#include <charconv>
#include <set>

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
  // Every pair is checked, not only the token's: a field that breaks the format is refused whole rather than
  // read in part, as another server of the protocol would refuse it.
  std::set<std::string_view> keys;
  std::optional<std::string> token;
  bool tokenMalformed = false;
  if (trimAscii(metadata).empty()) return {};
  while (true) {
    const auto comma = metadata.find(',');
    const std::string_view pair = trimAscii(metadata.substr(0, comma));
    const auto space = pair.find(' ');
    const std::string_view key = pair.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : trimAscii(pair.substr(space));
    if (key.empty() || !keys.insert(key).second) return {State::Invalid, {}};
    const bool spaced = value.find_first_of(" \t") != std::string_view::npos;
    const auto decoded = spaced ? std::nullopt : decodeBase64(value);
    if (key == "token") {
      if (decoded) token = std::string(trimUnicodeSpace(*decoded));
      else tokenMalformed = true;
    } else if (!decoded) {
      return {State::Invalid, {}};
    }
    if (comma == std::string_view::npos) break;
    metadata.remove_prefix(comma + 1);
  }
  if (tokenMalformed) return {State::Malformed, {}};
  if (!token || token->empty()) return {State::Missing, {}};
  return {State::Present, std::move(*token)};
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

std::string_view effectiveMethod(const http::Request& request) {
  if (const std::string* method = request.header("X-HTTP-Method-Override")) return trimAscii(*method);
  return request.method;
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
