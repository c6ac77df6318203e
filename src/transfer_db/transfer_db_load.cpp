// The start of the JSON table: database.json read, the journal replayed over it, damaged files kept aside.
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/event_log.h"
#include "core/format.h"
#include "transfer_db/atomic_file.h"
#include "transfer_db/stored_file.h"
#include "transfer_db/transfer_db.h"

namespace qs::transfer {
namespace fs = std::filesystem;

namespace {

std::string utcStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return sformat("%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
}

}  // namespace

fs::path journalBeside(const fs::path& database) { return fs::path(database.string() + ".journal"); }

void TransferDB::keepAside(const fs::path& file, const char* what) {
  const fs::path base = fs::path(file.string() + ".corrupt-" + utcStamp(clock_.wallNow()));
  fs::path copy = base;
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(copy, ec)) && n < 1000; ++n)
    copy = fs::path(base.string() + "-" + std::to_string(n));
  fs::rename(file, copy, ec);
  if (ec) {
    log_.logf("DB-ERROR", "Could not move the damaged %s aside: %s", what, ec.message().c_str());
  } else {
    log_.logf("DB-ERROR", "Damaged %s kept as %s", what, copy.string().c_str());
  }
}

TransferDB::Replayed TransferDB::replayJournal(TransferTable& table) {
  const Result<std::string> read = readWholeFile(journal_.path());
  if (!read && read.error().code == std::errc::no_such_file_or_directory) return Replayed::Nothing;
  if (!read) {
    // Appends after what could not be read would be replayed without it: a fresh journal takes them.
    log_.logf("DB-ERROR", "Could not read database journal: %s", read.error().message().c_str());
    keepAside(journal_.path(), "database journal");
    return Replayed::Nothing;
  }
  const JournalContents contents = decodeJournal(*read);
  for (const TableChange& change : contents.changes) applyChange(table, change);
  if (contents.records > 0)
    log_.logf("DB", "Database journal replayed (%zu change(s) since database.json was written).",
              contents.changes.size());
  switch (contents.end) {
    case JournalContents::End::Clean:
      break;
    case JournalContents::End::Torn:
      log_.logf("DB", "Incomplete last record of the database journal ignored (%zu byte(s), never acknowledged).",
                read->size() - contents.validBytes);
      break;
    case JournalContents::End::Damaged:
      // What follows the damage may hold acknowledged changes: the copy keeps them for the operator.
      log_.logf("DB-ERROR", "Error parsing database journal: %s", contents.damage.c_str());
      keepAside(journal_.path(), "database journal");
      return Replayed::Damaged;
  }
  journal_.startAt(contents.validBytes);
  std::lock_guard lock(journalMutex_);
  journalEnd_ = contents.validBytes;
  return contents.records > 0 ? Replayed::Records : Replayed::Nothing;
}

void TransferDB::loadDB() {
  // The files are read, checked and decoded before the table's lock is taken: only the result goes in under it.
  TransferTable loaded;
  const Result<std::string> read = readWholeFile(paths_.database);
  bool decodedWhole = false;
  if (!read && read.error().code == std::errc::no_such_file_or_directory) {
    log_.log("DB", "No existing database found. Creating new.");
  } else if (!read) {
    log_.logf("DB-ERROR", "Could not read database file: %s", read.error().message().c_str());
  } else if (const Result<void> decoded = decodeDatabase(*read, loaded); !decoded) {
    log_.logf("DB-ERROR", "Error parsing database file: %s", decoded.error().message().c_str());
    // The next save would replace the file; keep what it held for the operator.
    keepAside(paths_.database, "database file");
  } else {
    decodedWhole = true;
  }
  const Replayed replayed = replayJournal(loaded);
  // An entry whose stored name could lead outside the upload directory, or to anything but a payload file,
  // comes from a tampered file: it is never served or deleted, and its file stays as it is.
  for (auto it = loaded.begin(); it != loaded.end();) {
    if (const Result<void> usable = checkStoredFile(paths_.uploads, it->second.DiskFilename); !usable) {
      log_.logf("DB-ERROR", "Entry %s left out: %s", maskToken(it->first).c_str(), usable.error().message().c_str());
      it = loaded.erase(it);
    } else {
      ++it;
    }
  }
  const std::size_t count = loaded.size();
  {
    std::lock_guard rewrite(rewriteMutex_);
    text_ = TableText(loaded);
  }
  *table_.lock() = std::move(loaded);
  if (decodedWhole || replayed != Replayed::Nothing)
    log_.logf("DB", "Database loaded successfully (%zu active transfer(s)).", count);
  if (replayed == Replayed::Damaged) {
    // The changes before the damage are in memory only now: database.json takes them at once.
    save();
  } else if (replayed == Replayed::Records) {
    // The first rewrite folds the journal into database.json, whether or not changes come.
    std::lock_guard lock(journalMutex_);
    rewriteWanted_ = true;
  }
}

}  // namespace qs::transfer
