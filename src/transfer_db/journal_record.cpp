#include "transfer_db/journal_record.h"

#include <algorithm>
#include <boost/crc.hpp>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/json_text.h"
#include "transfer_db/table_json.h"

namespace qs::transfer {
using json = nlohmann::json;

namespace {

void putLittleEndian(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t getLittleEndian(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

// The single member of a change's value: the token and what it carries.
const json* onlyMember(const json& change, const char* kind, std::string& token) {
  const auto it = change.find(kind);
  if (it == change.end() || !it->is_object() || it->size() != 1) return nullptr;
  token = it->begin().key();
  return &it->begin().value();
}

Result<TableChange> decodeChange(const json& v) {
  if (!v.is_object() || v.size() != 1) return Error{TransferDbErrc::DamagedJournal, "a change is not an object of one kind"};
  TableChange change;
  if (const json* e = onlyMember(v, "put", change.token)) {
    Result<FileEntry> entry = decodeEntry(*e);
    if (!entry) return Error{TransferDbErrc::DamagedJournal, "a put " + entry.error().detail};
    change.entry = std::move(*entry);
    return change;
  }
  if (const json* name = onlyMember(v, "remove", change.token)) {
    if (!name->is_string()) return Error{TransferDbErrc::DamagedJournal, "a remove names no file"};
    change.kind = TableChange::Kind::Remove;
    change.entry.DiskFilename = name->get<std::string>();
    return change;
  }
  return Error{TransferDbErrc::DamagedJournal, "a change is neither a put nor a remove"};
}

Result<void> decodePayload(std::string_view payload, std::vector<TableChange>& out) {
  const json doc = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return Error{TransferDbErrc::DamagedJournal, "the payload is no JSON array"};
  std::vector<TableChange> changes;
  for (const json& v : doc) {
    Result<TableChange> c = decodeChange(v);
    if (!c) return c.error();
    changes.push_back(std::move(*c));
  }
  for (auto& c : changes) out.push_back(std::move(c));
  return {};
}

}  // namespace

std::uint32_t crc32c(std::string_view bytes) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

bool applyChange(TransferTable& table, const TableChange& change) {
  if (change.kind == TableChange::Kind::Put) {
    table[change.token] = change.entry;
    return true;
  }
  const auto it = table.find(change.token);
  if (it == table.end() || it->second.DiskFilename != change.entry.DiskFilename) return false;
  table.erase(it);
  return true;
}

std::string encodeChange(const TableChange& change) {
  std::string out;
  if (change.kind == TableChange::Kind::Put) {
    out = "{\"put\": {";
    appendMember(out, change.token, change.entry);
  } else {
    out = "{\"remove\": {" + jsonQuote(change.token) + ": " + jsonQuote(change.entry.DiskFilename);
  }
  out += "}}";
  return out;
}

std::string encodeRecords(const std::vector<std::string>& changes) {
  std::string out;
  std::string payload;
  const auto flush = [&] {
    payload += ']';
    putLittleEndian(out, static_cast<std::uint32_t>(payload.size()));
    putLittleEndian(out, crc32c(payload));
    out += payload;
    payload.clear();
  };
  for (const std::string& c : changes) {
    // A change is far smaller than a payload may be (a token is at most a few KiB), so it always fits alone.
    if (!payload.empty() && payload.size() + 2 + c.size() + 1 > kMaxJournalPayload) flush();
    payload += payload.empty() ? "[" : ",\n";
    payload += c;
  }
  if (!payload.empty()) flush();
  return out;
}

JournalContents decodeJournal(std::string_view text) {
  JournalContents out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    const std::string where = sformat("record %zu at byte %zu: ", out.records + 1, at);
    if (rest.size() < kJournalHeaderBytes) {
      out.end = JournalContents::End::Torn;
      break;
    }
    const std::uint32_t length = getLittleEndian(rest, 0);
    if (length == 0 || length > kMaxJournalPayload) {
      // A tail of zeros is space the file system gave a write that never landed.
      if (allZero(rest)) {
        out.end = JournalContents::End::Torn;
      } else {
        out.end = JournalContents::End::Damaged;
        out.damage = where + sformat("length %u is out of range", length);
      }
      break;
    }
    if (rest.size() - kJournalHeaderBytes < length) {
      out.end = JournalContents::End::Torn;
      break;
    }
    const std::string_view payload = rest.substr(kJournalHeaderBytes, length);
    const std::string_view after = rest.substr(kJournalHeaderBytes + length);
    if (crc32c(payload) != getLittleEndian(rest, 4)) {
      if (allZero(after)) {
        out.end = JournalContents::End::Torn;
      } else {
        out.end = JournalContents::End::Damaged;
        out.damage = where + "checksum mismatch";
      }
      break;
    }
    if (const Result<void> decoded = decodePayload(payload, out.changes); !decoded) {
      out.end = JournalContents::End::Damaged;
      out.damage = where + decoded.error().detail;
      break;
    }
    ++out.records;
    at += kJournalHeaderBytes + length;
    out.validBytes = at;
  }
  return out;
}

}  // namespace qs::transfer
