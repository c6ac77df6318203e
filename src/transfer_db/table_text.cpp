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
  std::string out;
  out.reserve(bytes_ + 4 * members_.size() + 4);
  write([&out](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

void TableText::write(const std::function<bool(std::string_view)>& put) const {
  if (members_.empty()) {
    put("{}");
    return;
  }
  std::string piece;
  piece.reserve(kPieceBytes + 4096);
  piece += '{';
  bool first = true;
  for (const auto& [token, m] : members_) {
    piece += first ? "\n  " : ",\n  ";
    first = false;
    piece += m.text;
    if (piece.size() >= kPieceBytes) {
      if (!put(piece)) return;
      piece.clear();
    }
  }
  piece += "\n}";
  put(piece);
}

}  // namespace qs::transfer
