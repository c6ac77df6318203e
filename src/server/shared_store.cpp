#include "server/shared_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <filesystem>
#include <system_error>

#include "core/event_log.h"
#include "core/format.h"
#include "server/start_errc.h"
#include "transfer_db/pg_resumable_store.h"
#include "transfer_db/pg_transfer_store.h"
#include "transfer_db/transfer_db.h"

namespace qs::server {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNodeIdBytes = 64;

bool nodeIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "node";
  std::string id;
  for (const char* p = name; *p && id.size() < kMaxNodeIdBytes; ++p) id += nodeIdChar(*p) ? *p : '-';
  return id.empty() ? std::string("node") : id;
}

}  // namespace

Result<SharedStoreSettings> SharedStoreSettings::fromEnvironment(const std::function<std::string(const char*)>& env) {
  SharedStoreSettings s;
  s.databaseUrl = std::string(trimSpace(env("QS_DATABASE_URL")));
  if (!s.shared()) return s;
  const std::string lease(trimSpace(env("QS_TEST_TUS_LEASE_MS")));
  if (const long ms = lease.empty() ? 0 : std::atol(lease.c_str()); ms > 0)
    s.resumableLease = std::chrono::milliseconds(ms);
  const std::string given(trimSpace(env("QS_NODE_ID")));
  if (given.empty()) {
    s.nodeId = hostName();
    return s;
  }
  if (given.size() > kMaxNodeIdBytes) return Error{StartErrc::NodeIdTooLong};
  for (char c : given)
    if (!nodeIdChar(c)) return Error{StartErrc::NodeIdCharacters};
  s.nodeId = given;
  return s;
}

std::unique_ptr<transfer::PgTransferStore> openSharedStore(const SharedStoreSettings& settings, const Paths& paths,
                                                           EventLog& log) {
  transfer::PgStoreSettings pg;
  pg.uri = settings.databaseUrl;
  pg.uploads = paths.uploads;
  auto store = std::make_unique<transfer::PgTransferStore>(pg, log);
  log.logf("START", "Database:         PostgreSQL %s (node %s)",
           transfer::redactedDatabaseUri(settings.databaseUrl).c_str(), settings.nodeId.c_str());
  if (store->open()) log.log("DB", "Transfer database connected.");
  return store;
}

std::unique_ptr<transfer::PgResumableStore> openSharedResumable(const SharedStoreSettings& settings,
                                                               transfer::PgTransferStore& transfers, const Clock& clock,
                                                               EventLog& log) {
  transfer::PgResumableSettings pg;
  pg.nodeId = settings.nodeId;
  pg.lease = settings.resumableLease;
  pg.renewEvery = settings.resumableLease / 4;
  return std::make_unique<transfer::PgResumableStore>(pg, transfers.pool(), clock, log);
}

void importJsonDatabase(transfer::PgTransferStore& store, const Paths& paths, EventLog& log) {
  std::error_code ec;
  const fs::path journal = transfer::journalBeside(paths.database);
  const auto present = [&ec](const fs::path& p) { return fs::exists(fs::symlink_status(p, ec)); };
  if (!present(paths.database) && !present(journal)) return;
  transfer::TransferDB json(paths, log);
  json.loadDB();
  // A file that could not be parsed has been moved aside by now; nothing is left to import.
  if (!present(paths.database) && !present(journal)) return;
  const transfer::TransferTable entries = *json.table().lock();
  std::size_t added = 0, skipped = 0;
  for (const auto& [token, entry] : entries) {
    const auto r = store.importEntry(token, entry);
    if (!r) {
      log.logf("DB-ERROR", "database.json not imported (kept for the next start): %s", r.error().message().c_str());
      return;
    }
    ++(*r ? added : skipped);
  }
  // The journal's changes are imported with the file's: neither is read again.
  const bool hadJournal = present(journal), hadDatabase = present(paths.database);
  ec.clear();
  if (hadJournal) fs::rename(journal, journal.string() + ".imported", ec);
  const fs::path imported = paths.database.string() + ".imported";
  if (!ec && hadDatabase) fs::rename(paths.database, imported, ec);
  if (ec) {
    log.logf("DB-ERROR", "Could not rename database.json after its import: %s", ec.message().c_str());
    return;
  }
  log.logf("DB", "database.json imported (%zu transfer(s) added, %zu already present) and renamed to %s.", added,
           skipped, "database.json.imported");
}

}  // namespace qs::server
