#pragma once
// The records of database.json.journal: the changes of the transfer table made since database.json was last
// rewritten, appended in the order they were made, so that the table is database.json with them replayed.
//
// A record holds the changes of one group commit (every change that waited for the same flush):
//
//   length   4 bytes, little-endian: the payload's size, 1 .. kMaxJournalPayload
//   crc32c   4 bytes, little-endian: CRC-32C (Castagnoli, as iSCSI and ext4 use it) of the payload
//   payload  length bytes of UTF-8 JSON: an array of changes in their order, each one of
//              {"put": {<the entry's member exactly as database.json lists it>}}
//              {"remove": {<token>: <disk_filename>}}   (taken out only while it still names that file)
//
// Replaying a record twice, or over a database.json that already holds some of its changes, ends in the
// same table: a put sets the token's entry, a remove takes out only the transfer it names. A record is
// written whole in one write and flushed before the next one starts, so only the last record can be torn
// by a crash; it was never acknowledged, and is ignored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {

// The largest payload; a group with more is written as several records.
inline constexpr std::size_t kMaxJournalPayload = 1 << 20;
inline constexpr std::size_t kJournalHeaderBytes = 8;

struct TableChange {
  enum class Kind { Put, Remove } kind = Kind::Put;
  std::string token;
  FileEntry entry;  // Remove: only DiskFilename, the transfer taken out
};

// The change as the table takes it; true when it changed the table.
bool applyChange(TransferTable& table, const TableChange& change);

// The JSON of one change, as a record's payload lists it.
std::string encodeChange(const TableChange& change);

// The records holding these changes' texts (encodeChange), in their order.
std::string encodeRecords(const std::vector<std::string>& changes);

std::uint32_t crc32c(std::string_view bytes);

// What a journal's text holds: the changes of every record that passed its check, in their order, and how
// the text ends.
struct JournalContents {
  enum class End { Clean, Torn, Damaged } end = End::Clean;
  std::vector<TableChange> changes;
  std::size_t records = 0;
  std::size_t validBytes = 0;  // the records that passed their check; where the next one is appended
  std::string damage;          // Damaged: which record, at which byte, and why (no token in it)
};

// Torn: the last record is incomplete or fails its check with nothing after it (a crash while it was
// written). Damaged: a record fails its check and more follows it, or a record that passes it does not
// decode; what came before it is kept.
JournalContents decodeJournal(std::string_view text);

}  // namespace qs::transfer
