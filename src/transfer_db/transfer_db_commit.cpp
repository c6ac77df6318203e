// How the JSON table's changes reach the disk: each change is journalled (the changes that wait together
// share one write and one flush), and database.json is rewritten whole from the texts of its entries, after
// which the journal keeps only what the file does not hold yet.
#include <algorithm>
#include <utility>

#include "core/event_log.h"
#include "core/stop_signal.h"
#include "transfer_db/atomic_file.h"
#include "transfer_db/transfer_db.h"

namespace qs::transfer {

void TransferDB::queueLocked(Pending pending) {
  // Under the table's lock together with the change, so that the journal lists the changes in the order
  // the table took them.
  std::lock_guard lock(journalMutex_);
  queue_.push_back(std::move(pending));
}

Result<void> TransferDB::commit(Waiter& me) {
  std::unique_lock lock(journalMutex_);
  for (;;) {
    if (me.state == Waiter::State::Saved) return {};
    if (me.state == Waiter::State::Failed) return me.error;
    if (journalBusy_) {
      journalIdle_.wait(lock);
      continue;
    }
    // Whoever finds the journal idle writes every change queued so far, its own among them, as one group.
    journalBusy_ = true;
    std::vector<Pending> group;
    group.swap(queue_);
    lock.unlock();
    const Result<void> written = writeGroup(group);
    if (written) {
      lock.lock();
      for (Pending& p : group) {
        p.waiter->state = Waiter::State::Saved;
        unwritten_.push_back(std::move(p.change));
      }
    } else {
      // Under the table's lock, so that no snapshot taken from now on holds a change taken back; the texts
      // of database.json lose it too, in case a save copied the table while it was there.
      auto table = table_.lock();
      lock.lock();
      for (Pending& p : group) {
        if (p.waiter->undo) {
          p.waiter->undo(*table);
          p.change.kind = TableChange::Kind::Remove;
        }
        p.waiter->error = written.error();
        p.waiter->state = Waiter::State::Failed;
        unwritten_.push_back(std::move(p.change));
      }
      rewriteWanted_ = true;
    }
    journalEnd_ = journal_.size();
    journalBusy_ = false;
    journalIdle_.notify_all();
  }
}

Result<void> TransferDB::writeGroup(const std::vector<Pending>& group) {
  std::vector<std::string> texts;
  texts.reserve(group.size());
  for (const Pending& p : group) texts.push_back(encodeChange(p.change));
  if (const Result<void> appended = journal_.append(encodeRecords(texts)); !appended) {
    log_.logf("DB-ERROR", "Error writing database journal: %s", appended.error().message().c_str());
    return appended;
  }
  // The group's changes are on stable storage now, as a rewrite of the whole file once put them there.
  log_.logf("DB", "Database atomically updated (%zu active transfers).", group.back().count);
  return {};
}

void TransferDB::takeJournal() {
  std::unique_lock lock(journalMutex_);
  journalIdle_.wait(lock, [&] { return !journalBusy_; });
  journalBusy_ = true;
}

void TransferDB::giveJournal() {
  std::lock_guard lock(journalMutex_);
  journalEnd_ = journal_.size();
  journalBusy_ = false;
  journalIdle_.notify_all();
}

Result<void> TransferDB::writeDatabase(std::size_t writtenThrough, bool quiet) {
  const std::size_t count = text_.size();
  const auto produce = [this](const PieceSink& put) { text_.write(put); };
  if (const auto failed = replaceFileAtomically(files_, paths_.databaseTmp, paths_.database, produce)) {
    const bool temporary = failed->stage == AtomicWriteFailure::Stage::Temporary;
    log_.logf("DB-ERROR", temporary ? "Error writing temporary database: %s" : "Error while atomically saving DB: %s",
              failed->error.message().c_str());
    return failed->error;
  }
  if (!quiet) log_.logf("DB", "Database atomically updated (%zu active transfers).", count);
  // Groups written since the text was taken stay in the journal; replaying one that the file already holds
  // changes nothing.
  takeJournal();
  const Result<void> restarted = journal_.restartFrom(std::min(writtenThrough, journal_.size()));
  giveJournal();
  if (!restarted) {
    // The old journal, or the new one in its place, still holds every change: it is only longer than needed.
    log_.logf("DB-ERROR", "Error restarting database journal: %s", restarted.error().message().c_str());
    std::lock_guard lock(journalMutex_);
    rewriteWanted_ = true;
  }
  return {};
}

Result<void> TransferDB::save() {
  std::uint64_t mine;
  {
    auto table = table_.lock();
    mine = ++generation_;
  }
  std::lock_guard rewrite(rewriteMutex_);
  if (savedGeneration_ >= mine) return {};  // a save that started after this call's change has written it
  TransferTable copy;
  std::uint64_t generation;
  std::size_t writtenThrough;
  {
    // The journal's groups written so far are all in the table: their changes were made before they were queued.
    auto table = table_.lock();
    copy = *table;
    generation = generation_;
    std::lock_guard lock(journalMutex_);
    writtenThrough = journalEnd_;
    unwritten_.clear();
    rewriteWanted_ = false;
  }
  text_ = TableText(copy);
  const Result<void> written = writeDatabase(writtenThrough, /*quiet=*/false);
  if (written) {
    savedGeneration_ = generation;
  } else {
    std::lock_guard lock(journalMutex_);
    rewriteWanted_ = true;
  }
  return written;
}

Result<void> TransferDB::rewriteFromJournal() {
  std::lock_guard rewrite(rewriteMutex_);
  std::vector<TableChange> changes;
  std::size_t writtenThrough;
  {
    std::lock_guard lock(journalMutex_);
    if (unwritten_.empty() && !rewriteWanted_) return {};
    changes.swap(unwritten_);
    writtenThrough = journalEnd_;
    rewriteWanted_ = false;
  }
  for (const TableChange& change : changes) text_.apply(change);
  const Result<void> written = writeDatabase(writtenThrough, /*quiet=*/true);
  if (!written) {
    std::lock_guard lock(journalMutex_);
    rewriteWanted_ = true;
  }
  return written;
}

void TransferDB::rewriteRoutine(const StopSignal& stop, std::chrono::nanoseconds period) {
  using steady = std::chrono::steady_clock;
  const auto every = std::chrono::duration_cast<steady::duration>(period);
  auto next = steady::now() + every;
  while (!stop.waitFor(std::max(next - steady::now(), steady::duration::zero()))) {
    next = steady::now() + every;
    rewriteFromJournal();
  }
}

}  // namespace qs::transfer
