#pragma once
// How the transfer table's stores fail, apart from the system calls, whose errno is the code itself.
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"

namespace qs::transfer {

// The JSON file of a single server.
enum class TransferDbErrc {
  Serializing = 1,  // the table could not be turned into text (memory ran out)
  Unparsable,       // the file is no JSON object: the parser's words, or what it holds instead, as the detail
  BadEntry,         // an entry does not fit: which one and why as the detail
  DamagedJournal,   // a record of the journal fails its check, and more follows it: where and why as the detail
  JournalUnusable,  // an earlier write of the journal failed and could not be taken back: that error as the detail
};

// The PostgreSQL store; where the database gave a reason, its own words are the detail.
enum class PgStoreErrc {
  NoLibrary = 1,     // libpq cannot be loaded or lacks a function
  NoConnectionFree,  // every connection stayed leased past the longest a statement and a connect may take
  Unreachable,       // connecting failed, or failed a moment ago and the next attempt is not due yet
  ConnectionLost,    // the connection broke during a statement
  StatementFailed,   // the database refused a statement
  SchemaTooNew,      // the table was set up by a newer server
  LeaseLost,         // the right to append to an upload lapsed or went to another server: nothing was recorded
};

}  // namespace qs::transfer

QS_ERROR_CODE_ENUM(qs::transfer, TransferDbErrc);
QS_ERROR_CODE_ENUM(qs::transfer, PgStoreErrc);
