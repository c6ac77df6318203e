#include "transfer_db/table_json.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/format.h"
#include "core/json_text.h"

namespace qs::transfer {
using json = nlohmann::json;

namespace {

// Records the parser's complaint without exceptions, so a damaged file yields a readable reason.
class ErrorCatcher : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
  std::string message;
};

// The parser's words without its exception id and without the text it last read, which may hold part
// of a token (tokens never appear in a log line).
std::string parserError(std::string_view text) {
  ErrorCatcher catcher;
  json::sax_parse(text, &catcher, json::input_format_t::json, /*strict=*/true);
  std::string msg(withoutJsonExceptionId(catcher.message.empty() ? std::string("invalid JSON") : catcher.message));
  const auto lastRead = msg.find("; last read: '");
  if (lastRead != std::string::npos) {
    const auto expected = msg.rfind("; expected ");
    std::string tail = (expected != std::string::npos && expected > lastRead) ? msg.substr(expected) : "";
    msg = msg.substr(0, lastRead) + tail;
  }
  return msg;
}

// Calls f for every member of obj whose key matches name without regard to case.
template <class F>
void eachMember(const json& obj, std::string_view name, F&& f) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (keyEquals(it.key(), name)) f(it.value());
  }
}

}  // namespace

// One entry, leniently: a field that is absent or null keeps its zero value; a field of the wrong kind
// makes the entry unusable and is reported (the first one met).
Result<FileEntry> decodeEntry(const json& v) {
  if (!v.is_object()) return Error{TransferDbErrc::BadEntry, "is not an object"};
  FileEntry e;
  const char* err = nullptr;
  auto fail = [&](const char* what) {
    if (!err) err = what;
  };
  eachMember(v, "disk_filename", [&](const json& f) {
    if (f.is_string()) e.DiskFilename = f.get<std::string>();
    else if (!f.is_null()) fail("\"disk_filename\" is not a string");
  });
  eachMember(v, "upload_time", [&](const json& f) {
    if (f.is_null()) return;
    const auto t = f.is_string() ? parseRFC3339(f.get_ref<const std::string&>()) : std::nullopt;
    if (t) e.UploadTime = *t;
    else fail("\"upload_time\" is not an RFC 3339 time");
  });
  eachMember(v, "file_size", [&](const json& f) {
    if (f.is_number_integer() && !f.is_number_unsigned()) e.FileSize = f.get<std::int64_t>();
    else if (f.is_number_unsigned() && f.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
      e.FileSize = static_cast<std::int64_t>(f.get<std::uint64_t>());
    else if (!f.is_null()) fail("\"file_size\" is not a 64-bit integer");
  });
  eachMember(v, "remote_ip", [&](const json& f) {
    if (f.is_string()) e.RemoteIP = f.get<std::string>();
    else if (!f.is_null()) fail("\"remote_ip\" is not a string");
  });
  if (err) return Error{TransferDbErrc::BadEntry, err};
  return e;
}

void appendMember(std::string& out, const std::string& token, const FileEntry& e) {
  out += jsonQuote(token);
  out += ": {\n    \"disk_filename\": ";
  out += jsonQuote(e.DiskFilename);
  out += ",\n    \"upload_time\": ";
  out += jsonQuote(formatRFC3339Local(e.UploadTime));
  out += ",\n    \"file_size\": ";
  out += std::to_string(e.FileSize);
  out += ",\n    \"remote_ip\": ";
  out += jsonQuote(e.RemoteIP);
  out += "\n  }";
}

std::string encodeDatabase(const TransferTable& table) {
  if (table.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [token, e] : table) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendMember(out, token, e);
  }
  out += "\n}";
  return out;
}

Result<void> decodeDatabase(std::string_view text, TransferTable& table) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error{TransferDbErrc::Unparsable, parserError(text)};
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Error{TransferDbErrc::Unparsable, "the database is not a JSON object"};
  Result<void> first;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    Result<FileEntry> e = decodeEntry(it.value());
    if (!e) {
      if (first) first = Error{TransferDbErrc::BadEntry, "entry " + maskToken(it.key()) + ": " + e.error().detail};
      continue;
    }
    table[it.key()] = std::move(*e);
  }
  return first;
}

}  // namespace qs::transfer
