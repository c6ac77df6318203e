#include "transfer_db/resumable_store_json.h"

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "transfer_db/store_errors.h"

namespace qs::transfer {
using json = nlohmann::json;

namespace {

std::int64_t nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromNanos(std::int64_t n) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(n)));
}

Result<ResumableUpload> decodeUpload(const std::string& id, const json& v) {
  if (!v.is_object()) return Error{TransferDbErrc::BadEntry, "is not an object"};
  const auto text = [&](const char* key) -> const json* {
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? &*it : nullptr;
  };
  const auto count = [&](const char* key) -> const json* {
    const auto it = v.find(key);
    return it != v.end() && it->is_number_integer() ? &*it : nullptr;
  };
  const json* token = text("token");
  const json* ip = text("remote_ip");
  const json* length = count("length");
  const json* offset = count("offset");
  const json* created = count("created_ns");
  const json* lastByte = count("last_byte_ns");
  if (!token || !ip || !length || !offset || !created || !lastByte)
    return Error{TransferDbErrc::BadEntry, "a field is missing or of the wrong kind"};
  ResumableUpload u;
  u.id = id;
  u.token = token->get<std::string>();
  u.remoteIP = ip->get<std::string>();
  u.length = length->get<std::uint64_t>();
  u.offset = offset->get<std::uint64_t>();
  u.created = fromNanos(created->get<std::int64_t>());
  u.lastByte = fromNanos(lastByte->get<std::int64_t>());
  if (u.offset > u.length) return Error{TransferDbErrc::BadEntry, "the offset is past the length"};
  return u;
}

}  // namespace

std::string encodeResumable(const std::vector<ResumableUpload>& uploads) {
  if (uploads.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const ResumableUpload& u : uploads) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += jsonQuote(u.id) + ": {\n    \"token\": " + jsonQuote(u.token);
    out += ",\n    \"length\": " + std::to_string(u.length);
    out += ",\n    \"offset\": " + std::to_string(u.offset);
    out += ",\n    \"created_ns\": " + std::to_string(nanos(u.created));
    out += ",\n    \"last_byte_ns\": " + std::to_string(nanos(u.lastByte));
    out += ",\n    \"remote_ip\": " + jsonQuote(u.remoteIP) + "\n  }";
  }
  return out + "\n}";
}

Result<void> decodeResumable(std::string_view text, std::vector<ResumableUpload>& uploads) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object())
    return Error{TransferDbErrc::Unparsable, "the state of the uploads in progress is not a JSON object"};
  Result<void> first;
  std::size_t index = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it, ++index) {
    Result<ResumableUpload> u = decodeUpload(it.key(), it.value());
    if (!u) {
      if (first)
        first = Error{TransferDbErrc::BadEntry, "upload " + std::to_string(index + 1) + ": " + u.error().detail};
      continue;
    }
    uploads.push_back(std::move(*u));
  }
  return first;
}

}  // namespace qs::transfer
