#pragma once
// What a fresh process finds in the JSON table's files (database.json and its journal).
#include <string>
#include <vector>

#include "transfer_db/transfer_db.h"

namespace qs::storage::testing {

// The tokens it loads, in the table's order; it logs to log as a start would.
inline std::vector<std::string> tokensAfterRestart(const Paths& paths, EventLog& log, const Clock& clock) {
  transfer::TransferDB again{paths, log, clock};
  again.loadDB();
  std::vector<std::string> tokens;
  for (const auto& entry : *again.table().lock()) tokens.push_back(entry.first);
  return tokens;
}

}  // namespace qs::storage::testing
