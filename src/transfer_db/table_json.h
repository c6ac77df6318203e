#pragma once
// The transfer table as the text of database.json, and back.
#include <string>
#include <string_view>

#include "core/result.h"
#include "transfer_db/store_errors.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {

// The file's text: indented, tokens ascending, each entry's four keys in fixed order; "{}" when empty.
std::string encodeDatabase(const TransferTable& table);

// Fills table with every entry of text that fits, reading keys without regard to case; fails with the first
// problem met (TransferDbErrc::Unparsable or BadEntry; the detail is the line's text, with no token in it),
// the entries that fit still in table.
Result<void> decodeDatabase(std::string_view text, TransferTable& table);

}  // namespace qs::transfer
