#include "transfer_db/transfer_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/event_log.h"
#include "core/format.h"
#include "transfer_db/atomic_file.h"
#include "transfer_db/stored_file.h"
#include "transfer_db/table_json.h"

namespace qs::transfer {
namespace fs = std::filesystem;

namespace {

Error serializingFailed(const std::exception& e) { return errorWith(TransferDbErrc::Serializing, e.what()); }

std::string utcStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return sformat("%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
}

}  // namespace

TransferDB::TransferDB(Paths paths, EventLog& log, const Clock& clock, const SnapshotFiles& files)
    : paths_(std::move(paths)), log_(log), clock_(clock), files_(files) {}

void TransferDB::loadDB() {
  // The file is read, checked and decoded before the table's lock is taken: only the result goes in under it.
  const Result<std::string> read = readWholeFile(paths_.database);
  if (!read && read.error().code == std::errc::no_such_file_or_directory) {
    log_.log("DB", "No existing database found. Creating new.");
    return;
  }
  if (!read) {
    log_.logf("DB-ERROR", "Could not read database file: %s", read.error().message().c_str());
    return;
  }
  TransferTable loaded;
  const Result<void> decoded = decodeDatabase(*read, loaded);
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
  *table_.lock() = std::move(loaded);
  if (!decoded) {
    log_.logf("DB-ERROR", "Error parsing database file: %s", decoded.error().message().c_str());
    // The next save would replace the file; keep what it held for the operator.
    const fs::path base = fs::path(paths_.database.string() + ".corrupt-" + utcStamp(clock_.wallNow()));
    fs::path copy = base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(copy, ec)) && n < 1000; ++n)
      copy = fs::path(base.string() + "-" + std::to_string(n));
    fs::rename(paths_.database, copy, ec);
    if (ec) {
      log_.logf("DB-ERROR", "Could not move the damaged database file aside: %s", ec.message().c_str());
    } else {
      log_.logf("DB-ERROR", "Damaged database file kept as %s", copy.string().c_str());
    }
    return;
  }
  log_.logf("DB", "Database loaded successfully (%zu active transfer(s)).", count);
}

Result<void> TransferDB::save() {
  Waiter me;
  {
    const auto table = table_.lock();
    offerLocked(me);
  }
  return await(me);
}

void TransferDB::offerLocked(Waiter& waiter) {
  // Under the table's lock together with the change, so that the snapshot a save takes holds every change
  // offered before it, and whoever handles a failed write finds every save whose change it held.
  std::lock_guard lock(saveMutex_);
  offerNewestLocked();
  waiter.generation = generation_;
  waiters_.push_back(&waiter);
}

void TransferDB::offerNewestLocked() { offered_ = ++generation_; }

std::optional<TransferDB::Snapshot> TransferDB::takeSnapshot() {
  auto table = table_.lock();
  Snapshot out;
  out.count = table->size();
  out.generation = generation_;
  try {
    out.bytes = encodeDatabase(*table);
  } catch (const std::exception& e) {  // only running out of memory can get here
    log_.logf("DB-ERROR", "Error serializing database: %s", e.what());
    std::lock_guard lock(saveMutex_);
    taken_ = out.generation;
    failHeld(out.generation, serializingFailed(e), *table);
    return std::nullopt;
  }
  std::lock_guard lock(saveMutex_);
  taken_ = out.generation;
  return out;
}

bool TransferDB::failHeld(std::uint64_t generation, const Error& why, TransferTable& table) {
  // Those that cannot stand without their change have it taken back, under the table's lock, so no snapshot
  // taken from now on holds it.
  bool tookBack = false;
  for (Waiter* w : waiters_) {
    if (w->state != Waiter::State::Waiting || w->generation > generation) continue;
    w->state = Waiter::State::Failed;
    w->error = why;
    if (w->undo) {
      w->undo(table);
      tookBack = true;
    }
  }
  return tookBack;
}

void TransferDB::forget(Waiter& waiter) { std::erase(waiters_, &waiter); }

bool TransferDB::anyWaiting() const {
  return std::any_of(waiters_.begin(), waiters_.end(),
                     [](const Waiter* w) { return w->state == Waiter::State::Waiting; });
}

Result<void> TransferDB::await(Waiter& me) {
  std::unique_lock lock(saveMutex_);
  for (;;) {
    // A change that no waiting save will write is written before the last one leaves: after a failure it
    // is the table without what was taken back, which the failed write may have left in the file.
    const bool pending = offered_ > taken_;
    if (me.state != Waiter::State::Waiting && !(pending && !writing_ && !anyWaiting())) {
      forget(me);
      if (me.state == Waiter::State::Saved) return {};
      return me.error;
    }
    if (writing_ || !pending) {
      saved_.wait(lock);
      continue;
    }
    // Whoever finds no write in progress takes the table's snapshot and writes it for everyone waiting: it
    // holds every waiting change.
    writing_ = true;
    lock.unlock();
    const std::optional<Snapshot> out = takeSnapshot();
    const Result<void> written = out ? writeSnapshot(out->bytes, out->count) : Result<void>();
    if (!out) {
      lock.lock();  // the saves it held have failed
    } else if (written) {
      lock.lock();
      for (Waiter* w : waiters_) {
        if (w->state == Waiter::State::Waiting && w->generation <= out->generation) w->state = Waiter::State::Saved;
      }
    } else {
      // Every save whose change the snapshot held fails. A change taken back may be in the file the failed
      // write left, so the table is offered for writing once more.
      auto table = table_.lock();
      lock.lock();
      if (failHeld(out->generation, written.error(), *table)) offerNewestLocked();
    }
    writing_ = false;
    saved_.notify_all();
  }
}

Result<void> TransferDB::writeSnapshot(const std::string& bytes, std::size_t count) {
  if (const auto failed = replaceFileAtomically(files_, paths_.databaseTmp, paths_.database, bytes)) {
    const bool temporary = failed->stage == AtomicWriteFailure::Stage::Temporary;
    log_.logf("DB-ERROR", temporary ? "Error writing temporary database: %s" : "Error while atomically saving DB: %s",
              failed->error.message().c_str());
    return failed->error;
  }
  log_.logf("DB", "Database atomically updated (%zu active transfers).", count);
  return {};
}

Result<ConflictCheck> TransferDB::checkConflict(const std::string& token, std::chrono::system_clock::time_point now) {
  ConflictCheck check;
  auto table = table_.lock();
  if (const auto it = table->find(token); it != table->end()) {
    if (now - it->second.UploadTime <= kTransferLifetime) {
      check.holder = it->second;
    } else {
      // An expired transfer that the cleanup has not reached yet gives its token up to the new upload.
      check.releasedFile = std::move(it->second.DiskFilename);
      table->erase(it);
    }
  }
  return check;
}

Result<RecordOutcome> TransferDB::record(const std::string& token, const FileEntry& entry) {
  RecordOutcome out;
  Waiter me;
  // Taken back if no snapshot holding it reaches the disk; an expired transfer it replaced stays removed,
  // as its payload is the caller's to remove either way.
  me.undo = [&token, &entry](TransferTable& table) {
    if (const auto it = table.find(token); it != table.end() && it->second.DiskFilename == entry.DiskFilename)
      table.erase(it);
  };
  {
    auto table = table_.lock();
    // Two uploads of one token may both have passed the conflict check: the first to get here holds it.
    if (const auto it = table->find(token); it != table->end()) {
      if (entry.UploadTime - it->second.UploadTime <= kTransferLifetime) {
        out.holder = it->second;
        return out;
      }
      out.releasedFile = std::move(it->second.DiskFilename);
      table->erase(it);
    }
    table->emplace(token, entry);
    offerLocked(me);
  }
  if (auto saved = await(me); !saved) {
    out.notSaved = saved.error();
    return out;
  }
  out.recorded = true;
  return out;
}

Result<std::optional<FileEntry>> TransferDB::lookup(const std::string& token) {
  auto table = table_.lock();
  if (const auto it = table->find(token); it != table->end()) return std::optional<FileEntry>(it->second);
  return std::optional<FileEntry>();
}

Result<bool> TransferDB::removeIfNames(const std::string& token, const std::string& diskFilename) {
  {
    auto table = table_.lock();
    const auto it = table->find(token);
    if (it == table->end() || it->second.DiskFilename != diskFilename) return false;
    table->erase(it);
  }
  // The transfer is gone whether or not this save reaches the disk (a failure is logged): its payload is
  // removed next, and the next save that succeeds writes the removal.
  save();
  return true;
}

Result<std::vector<ExpiredTransfer>> TransferDB::takeExpired(std::chrono::system_clock::time_point now) {
  std::vector<ExpiredTransfer> expired;
  auto table = table_.lock();
  for (auto it = table->begin(); it != table->end();) {
    const auto age = now - it->second.UploadTime;
    if (age <= kTransferLifetime) {
      ++it;
      continue;
    }
    expired.push_back(ExpiredTransfer{it->first, std::move(it->second), age});
    it = table->erase(it);
  }
  return expired;
}

Result<std::set<std::string>> TransferDB::referencedNames() {
  std::set<std::string> names;
  for (const auto& [token, e] : *table_.lock()) names.insert(e.DiskFilename);
  return names;
}

Result<TransferTable> TransferDB::listAll() { return *table_.lock(); }

Result<TransferTable> TransferDB::takeAll() {
  TransferTable taken;
  std::swap(taken, *table_.lock());
  return taken;
}

}  // namespace qs::transfer
