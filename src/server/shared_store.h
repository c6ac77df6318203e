#pragma once
// Where the transfer table lives: database.json for a single server, or PostgreSQL when QS_DATABASE_URL
// names one, for several servers that share it and a shared upload directory.
#include <functional>
#include <memory>
#include <string>

#include "core/paths.h"
#include "core/result.h"

namespace qs {
class EventLog;
}
namespace qs::transfer {
class PgTransferStore;
}

namespace qs::server {

struct SharedStoreSettings {
  std::string databaseUrl;  // QS_DATABASE_URL; empty: database.json
  // QS_NODE_ID, else the host name: names this server's files still arriving in a shared upload directory.
  // Only letters, digits, '.' and '-', so one node's prefix never covers another's. Empty without a URL.
  std::string nodeId;

  bool shared() const { return !databaseUrl.empty(); }
  // Fails with StartErrc::NodeIdTooLong or NodeIdCharacters when QS_NODE_ID is set but unusable.
  static Result<SharedStoreSettings> fromEnvironment(const std::function<std::string(const char*)>& env);
};

// Connects to the database (a failure is logged; calls retry themselves). The URI is logged without its
// password.
std::unique_ptr<transfer::PgTransferStore> openSharedStore(const SharedStoreSettings& settings, const Paths& paths,
                                                           EventLog& log);

// Moves the transfers of an existing database.json into the shared table once (tokens the table already
// holds are skipped), then renames the file to database.json.imported. Left in place while the database
// cannot take them, for the next start.
void importJsonDatabase(transfer::PgTransferStore& store, const Paths& paths, EventLog& log);

}  // namespace qs::server
