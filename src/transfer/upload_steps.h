#pragma once
// The steps of an upload that the form upload and the resumable endpoint share: whether a live transfer or an
// upload in progress holds the token, the payload to stable storage under its stored name, its record under the
// token, and their log lines.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "transfer/endpoints.h"
#include "transfer/upload_decision.h"
#include "transfer_db/resumable_store.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {

class IncomingFile;

// A job that may block on the disk, on the blocking pool (in place when the services have none).
boost::asio::awaitable<void> runBlocking(const EndpointServices& s, std::function<void()> job);
// A call of the transfer store: on the blocking pool when the store waits on a disk or a network.
boost::asio::awaitable<void> callStore(const EndpointServices& s, std::function<void()> job);

// An upload in progress as the conflict line names a holder: "resumable_" and its masked id.
FileEntry reservationHolder(const ResumableUpload& upload);

// Used by one request at a time; the services outlive it.
class UploadSteps {
 public:
  explicit UploadSteps(const EndpointServices& services) : s_(services) {}

  // "transfer_", 12 random hex digits, "_", the wall clock in nanoseconds, ".enc": nothing from the request.
  std::string makeStoredName() const;
  // A call of the resumable store, on the blocking pool when it waits on a disk.
  boost::asio::awaitable<void> resumableCall(std::function<void()> job);
  // The upload in progress that reserves token, if any (none without the resumable endpoint).
  boost::asio::awaitable<Result<std::optional<ResumableUpload>>> reservationOf(const std::string& token);
  // Whether a live transfer or an upload in progress holds the token; an expired transfer gives it up (and its
  // payload is removed). holder: who holds it.
  boost::asio::awaitable<UploadFacts::Conflict> checkTokenConflict(const std::string& token, FileEntry& holder);
  // The same for live transfers alone.
  boost::asio::awaitable<UploadFacts::Conflict> checkTransferConflict(const std::string& token, FileEntry& holder);
  // fsync, rename to target and the directory's flush, on the blocking pool; why: the failure.
  boost::asio::awaitable<UploadFacts::Finalize> finalizePayload(IncomingFile& incoming,
                                                               const std::filesystem::path& target, Error& why);
  struct Recording {
    UploadFacts::Record record = UploadFacts::Record::NotRun;
    FileEntry holder;         // Held: the live transfer that holds the token
    std::string notSavedWhy;  // NotSaved
  };
  // The record under token, the payload removed unless an entry may name it; logs an undetermined record.
  boost::asio::awaitable<Recording> recordPayload(const std::string& token, const FileEntry& entry);
  // A form upload's record: refused (Held) while a resumable creation of the token is under way or an upload in
  // progress reserves it, else recordPayload; in the token gate's turn for records throughout.
  boost::asio::awaitable<Recording> recordUnreserved(const std::string& token, const FileEntry& entry);
  void logConflict(const std::string& token, const FileEntry& holder);
  void logStored(const std::string& storedName, std::int64_t bytes, std::chrono::nanoseconds elapsed,
                 const std::string& token, const std::string& ip);

 private:
  const EndpointServices& s_;
};

}  // namespace qs::transfer
