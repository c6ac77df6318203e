#pragma once
// The transfer table as the text of database.json, and back.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.h"
#include "transfer_db/store_errors.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {

// The file's text: indented, tokens ascending, each entry's four keys in fixed order; "{}" when empty.
std::string encodeDatabase(const TransferTable& table);

// One member of that text as the file lists it, without the separator before it: the quoted token, a colon
// and the entry's indented object.
void appendMember(std::string& out, const std::string& token, const FileEntry& e);

// Fills table with every entry of text that fits, reading keys without regard to case; fails with the first
// problem met (TransferDbErrc::Unparsable or BadEntry; the detail is the line's text, with no token in it),
// the entries that fit still in table.
Result<void> decodeDatabase(std::string_view text, TransferTable& table);

// One entry's object, as leniently as the file is read: absent or null fields keep their zero value; a field
// of the wrong kind fails with BadEntry (the first one met).
Result<FileEntry> decodeEntry(const nlohmann::json& v);

}  // namespace qs::transfer
