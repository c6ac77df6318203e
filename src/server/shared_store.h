#pragma once
// Where the transfer table lives: database.json for a single server, or PostgreSQL when QS_DATABASE_URL
// names one, for several servers that share it and a shared upload directory.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/paths.h"
#include "core/result.h"

namespace qs {
class Clock;
class EventLog;
}
namespace qs::transfer {
class PgResumableStore;
class PgTransferStore;
}

namespace qs::server {

struct SharedStoreSettings {
  std::string databaseUrl;  // QS_DATABASE_URL; empty: database.json
  // QS_NODE_ID, else the host name: names this server's files still arriving in a shared upload directory.
  // Only letters, digits, '.' and '-', so one node's prefix never covers another's. Empty without a URL.
  std::string nodeId;
  // How long a request's right to append to an upload in progress lasts unless renewed (QS_TEST_TUS_LEASE_MS,
  // a setting for tests only: a killed server's upload is taken up elsewhere without a minute's wait).
  std::chrono::milliseconds resumableLease{60'000};

  bool shared() const { return !databaseUrl.empty(); }
  // Fails with StartErrc::NodeIdTooLong or NodeIdCharacters when QS_NODE_ID is set but unusable.
  static Result<SharedStoreSettings> fromEnvironment(const std::function<std::string(const char*)>& env);
};

// Connects to the database (a failure is logged; calls retry themselves). The URI is logged without its
// password.
std::unique_ptr<transfer::PgTransferStore> openSharedStore(const SharedStoreSettings& settings, const Paths& paths,
                                                           EventLog& log);

// The uploads in progress in the same database (on the transfer store's connections), whose partial files are in the shared upload directory.
std::unique_ptr<transfer::PgResumableStore> openSharedResumable(const SharedStoreSettings& settings,
                                                               transfer::PgTransferStore& transfers, const Clock& clock,
                                                               EventLog& log);

// Moves the transfers of an existing database.json into the shared table once (tokens the table already
// holds are skipped), then renames the file to database.json.imported. Left in place while the database
// cannot take them, for the next start.
void importJsonDatabase(transfer::PgTransferStore& store, const Paths& paths, EventLog& log);

}  // namespace qs::server
