#pragma once
// The text of database.json kept entry by entry, so that rewriting the file costs a copy of its bytes and not
// the encoding of every entry: each change replaces one entry's text.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "transfer_db/journal_record.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {

class TableText {
 public:
  TableText() = default;
  explicit TableText(const TransferTable& table);

  // As applyChange does to the table.
  void apply(const TableChange& change);
  // Byte for byte what encodeDatabase gives for the table these texts stand for.
  std::string text() const;
  // The same text in pieces of about kPieceBytes, each handed to put in order, until put returns false.
  static constexpr std::size_t kPieceBytes = 256 * 1024;
  void write(const std::function<bool(std::string_view)>& put) const;
  std::size_t size() const { return members_.size(); }

 private:
  struct Member {
    std::string diskFilename;
    std::string text;  // the member as the file lists it
  };
  std::map<std::string, Member> members_;
  std::size_t bytes_ = 0;  // of every member's text
  void put(const std::string& token, const FileEntry& entry);
};

}  // namespace qs::transfer
