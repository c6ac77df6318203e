#include "transfer/upload_steps.h"

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "storage/storage.h"
#include "transfer/incoming_file.h"
#include "transfer_db/stored_file.h"

namespace qs::transfer {
namespace fs = std::filesystem;
using boost::asio::awaitable;

awaitable<void> runBlocking(const EndpointServices& s, std::function<void()> job) {
  if (s.runBlocking)
    co_await s.runBlocking(std::move(job));
  else
    job();
}

awaitable<void> callStore(const EndpointServices& s, std::function<void()> job) {
  if (s.db.callsBlock())
    co_await runBlocking(s, std::move(job));
  else
    job();
}

std::string UploadSteps::makeStoredName() const {
  std::uint8_t id[6];
  s_.random(id);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s_.clock.wallNow().time_since_epoch()).count();
  return "transfer_" + hex(id) + "_" + std::to_string(nanos) + ".enc";
}

awaitable<void> UploadSteps::resumableCall(std::function<void()> job) {
  if (s_.resumable->callsBlock())
    co_await runBlocking(s_, std::move(job));
  else
    job();
}

awaitable<Result<std::optional<ResumableUpload>>> UploadSteps::reservationOf(const std::string& token) {
  if (!s_.resumable) co_return std::optional<ResumableUpload>();
  std::optional<Result<std::optional<ResumableUpload>>> reserved;
  std::function<void()> find = [&] { reserved.emplace(s_.resumable->reservation(token, s_.clock.wallNow())); };
  co_await resumableCall(std::move(find));
  co_return std::move(*reserved);
}

awaitable<UploadFacts::Conflict> UploadSteps::checkTokenConflict(const std::string& token, FileEntry& holder) {
  using Conflict = UploadFacts::Conflict;
  if (const Conflict transfer = co_await checkTransferConflict(token, holder); transfer != Conflict::Free)
    co_return transfer;
  // A resumable upload still arriving reserves its token as a transfer would.
  const auto reserved = co_await reservationOf(token);
  if (!reserved) co_return Conflict::Unavailable;
  if (!*reserved) co_return Conflict::Free;
  holder = reservationHolder(**reserved);
  co_return Conflict::Held;
}

awaitable<UploadFacts::Conflict> UploadSteps::checkTransferConflict(const std::string& token, FileEntry& holder) {
  using Conflict = UploadFacts::Conflict;
  const auto now = s_.clock.wallNow();
  std::optional<Result<ConflictCheck>> check;
  std::function<void()> checkConflict = [&] { check.emplace(s_.db.checkConflict(token, now)); };
  co_await callStore(s_, std::move(checkConflict));
  if (!*check) co_return Conflict::Unavailable;
  if (const auto released = (*check)->releasedFile) {
    std::function<void()> removeReplaced = [&] { removeStoredFile(s_.paths.uploads, *released); };
    co_await runBlocking(s_, std::move(removeReplaced));
  }
  if ((*check)->holder) {
    holder = *(*check)->holder;
    co_return Conflict::Held;
  }
  co_return Conflict::Free;
}

FileEntry reservationHolder(const ResumableUpload& upload) {
  return FileEntry{std::string(kResumablePrefix) + maskToken(upload.id), upload.created,
                   static_cast<std::int64_t>(upload.offset), upload.remoteIP};
}

awaitable<UploadFacts::Finalize> UploadSteps::finalizePayload(IncomingFile& incoming, const fs::path& target,
                                                                   Error& why) {
  // The fsync, the rename and the record wait on the disk for certain: they run on the blocking pool, so
  // that a slow disk holds up this upload alone. The payload's writes before them stay on the connection's
  // thread (incoming_file.h says why).
  Result<void> finished, moved;
  std::function<void()> finalize = [&] {
    finished = incoming.finish();
    if (!finished) return;
    moved = incoming.moveTo(target);
    if (moved) syncDirectory(s_.paths.uploads);
  };
  co_await runBlocking(s_, std::move(finalize));
  if (!finished) why = std::move(finished).error();
  if (finished && !moved) why = std::move(moved).error();
  co_return !finished ? UploadFacts::Finalize::SyncFailed
         : !moved     ? UploadFacts::Finalize::MoveFailed
                      : UploadFacts::Finalize::Done;
}

awaitable<UploadSteps::Recording> UploadSteps::recordPayload(const std::string& token,
                                                                         const FileEntry& entry) {
  using Record = UploadFacts::Record;
  std::optional<Result<RecordOutcome>> recorded;
  std::function<void()> recordTransfer = [&] {
    recorded.emplace(s_.db.record(token, entry));
    // A payload that no entry names is never acknowledged, and never left for the orphan rule to find. One
    // that an entry may name stays: the orphan rule takes it if no entry does.
    const bool undetermined = *recorded && (*recorded)->undetermined;
    if (!undetermined && (!*recorded || !(*recorded)->recorded)) removeStoredFile(s_.paths.uploads, entry.DiskFilename);
    if (*recorded && (*recorded)->releasedFile) removeStoredFile(s_.paths.uploads, *(*recorded)->releasedFile);
    s_.monitor.checkDiskStorage(false);
  };
  co_await runBlocking(s_, std::move(recordTransfer));
  if (*recorded && (*recorded)->undetermined)
    s_.log.logf("UPLOAD-ERR",
                "Upload %s (token %s) left unconfirmed: the database connection broke while it was recorded",
                entry.DiskFilename.c_str(), maskToken(token).c_str());
  Recording out;
  if (!*recorded || (*recorded)->undetermined) {
    out.record = Record::Unavailable;
  } else if (const auto& why = (*recorded)->notSaved) {
    out.record = Record::NotSaved;
    out.notSavedWhy = why->message();
  } else if (!(*recorded)->recorded) {
    out.record = Record::Held;
    out.holder = (*recorded)->holder.value_or(FileEntry{});
  } else {
    out.record = Record::Recorded;
  }
  co_return out;
}

awaitable<UploadSteps::Recording> UploadSteps::recordUnreserved(const std::string& token, const FileEntry& entry) {
  Recording out;
  auto turn = s_.tokenGate->enter(token, TokenGate::Kind::Record, entry, out.holder);
  Result<std::optional<ResumableUpload>> reserved = std::optional<ResumableUpload>();
  // A store whose reservations the record itself refuses is not asked twice.
  const bool recordChecks = s_.resumable && s_.resumable->reservationCheckedAtRecord();
  if (turn && !recordChecks) reserved = co_await reservationOf(token);
  if (turn && reserved && !*reserved) co_return co_await recordPayload(token, entry);
  // Not recorded: the payload goes, as recordPayload removes one that no entry names.
  if (!turn) out.record = UploadFacts::Record::Held;
  else if (!reserved) out.record = UploadFacts::Record::Unavailable;
  else {
    out.record = UploadFacts::Record::Held;
    out.holder = reservationHolder(**reserved);
  }
  std::function<void()> removePayload = [&] { removeStoredFile(s_.paths.uploads, entry.DiskFilename); };
  co_await runBlocking(s_, std::move(removePayload));
  co_return out;
}

void UploadSteps::logConflict(const std::string& token, const FileEntry& holder) {
  s_.log.logf("UPLOAD-WARN", "Conflict: Token %s already exists for %s (from %s)", maskToken(token).c_str(),
              holder.DiskFilename.c_str(), holder.RemoteIP.c_str());
}

void UploadSteps::logStored(const std::string& storedName, std::int64_t bytes, std::chrono::nanoseconds elapsed,
                                  const std::string& token, const std::string& ip) {
  s_.log.logf("UPLOAD", "SUCCESS: %s saved (%s in %s, Token: %s) from %s", storedName.c_str(),
              formatBytes(bytes).c_str(), elapsedString(elapsed).c_str(), maskToken(token).c_str(), ip.c_str());
}

}  // namespace qs::transfer
