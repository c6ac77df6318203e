#include "transfer_db/table_text.h"

#include "transfer_db/table_json.h"

namespace qs::transfer {

TableText::TableText(const TransferTable& table) {
  for (const auto& [token, entry] : table) put(token, entry);
}

void TableText::put(const std::string& token, const FileEntry& entry) {
  Member m{entry.DiskFilename, {}};
  appendMember(m.text, token, entry);
  Member& slot = members_[token];
  bytes_ -= slot.text.size();
  bytes_ += m.text.size();
  slot = std::move(m);
}

void TableText::apply(const TableChange& change) {
  if (change.kind == TableChange::Kind::Put) {
    put(change.token, change.entry);
    return;
  }
  const auto it = members_.find(change.token);
  if (it == members_.end() || it->second.diskFilename != change.entry.DiskFilename) return;
  bytes_ -= it->second.text.size();
  members_.erase(it);
}

std::string TableText::text() const {
  if (members_.empty()) return "{}";
  std::string out;
  out.reserve(bytes_ + 4 * members_.size() + 4);
  out += '{';
  bool first = true;
  for (const auto& [token, m] : members_) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += m.text;
  }
  out += "\n}";
  return out;
}

}  // namespace qs::transfer
