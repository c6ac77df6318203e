#pragma once
// Resumable uploads still arriving, whichever store keeps their state: the file of a single server today, a
// database that several servers share later. Each operation is one step the store performs whole.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {

// An upload in progress expires this long after its creation, or after its last byte, whichever comes first.
inline constexpr auto kResumableLifetime = std::chrono::hours(24);
inline constexpr auto kResumableIdleLifetime = std::chrono::hours(6);
// The partial file of an upload in progress: neither the start-up sweep of "incoming_" files nor the orphan
// rule of "transfer_" files takes it.
inline constexpr std::string_view kResumablePrefix = "resumable_";

struct ResumableUpload {
  std::string id;  // the sender's capability: never logged whole
  std::string token;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;  // bytes on stable storage and recorded so; never more than the file holds
  std::chrono::system_clock::time_point created{};
  std::chrono::system_clock::time_point lastByte{};  // creation, or the end of the last append that brought bytes
  std::string remoteIP;
};

std::chrono::system_clock::time_point expiresAt(const ResumableUpload& upload);
// Expired strictly after its expiry instant.
bool isExpired(const ResumableUpload& upload, std::chrono::system_clock::time_point now);
// 32 lower-case hex digits: 128 random bits.
bool isUploadId(std::string_view id);
// "resumable_<id>.part", inside the upload directory.
std::string partialFileName(std::string_view id);
// A name of that form.
bool isPartialFileName(std::string_view name);

// The bounds a creation is checked against, copied out of the settings and the disk probe beforehand.
struct CreationLimits {
  std::uint64_t available = 0;  // what the drive has left for unprivileged writers
  std::uint64_t floor = 0;      // what must stay free once the uploads in progress have sent their bytes
  std::size_t maxPerAddress = 0;
  std::size_t maxUploads = 0;
};

struct CreateOutcome {
  enum class Refusal { None, TokenReserved, StorageFull, AddressBound, TotalBound, NotSaved };
  Refusal refusal = Refusal::None;
  std::optional<ResumableUpload> holder;  // TokenReserved: the upload in progress that holds the token,
  std::optional<FileEntry> taken;         // or the live transfer that a shared store saw holding it
  std::uint64_t left = 0;                 // StorageFull: what the drive keeps once those uploads have ended
  std::optional<Error> notSaved;          // NotSaved: why the state did not reach stable storage
};

// The right to append to (or to end) one upload, held by one request at a time.
struct AppendGrant {
  enum class State { Granted, NotFound, Busy, OffsetMismatch };
  State state = State::NotFound;
  ResumableUpload upload;  // Granted, Busy and OffsetMismatch: the upload as recorded
};

class ResumableStore {
 public:
  virtual ~ResumableStore() = default;

  // True when the calls wait on a disk or a network: callers keep them off the connection threads.
  virtual bool callsBlock() const = 0;
  // True when the transfer table's own record refuses a token this store reserves, in the record's transaction:
  // the record step then need not ask the store first.
  virtual bool reservationCheckedAtRecord() const { return false; }

  // Records a new upload once its state is on stable storage. Refused when another upload in progress holds
  // the token, when the available space minus what the uploads in progress still have to send is under the
  // floor, or over the bounds on uploads in progress for its address and in all.
  virtual Result<CreateOutcome> create(const ResumableUpload& upload, const CreationLimits& limits) = 0;
  // A live upload (not expired at now).
  virtual Result<std::optional<ResumableUpload>> find(const std::string& id,
                                                      std::chrono::system_clock::time_point now) = 0;
  // The live upload in progress that reserves token, if any.
  virtual Result<std::optional<ResumableUpload>> reservation(const std::string& token,
                                                             std::chrono::system_clock::time_point now) = 0;
  // Takes the right to append, when no other request holds it and offset (if given) is the recorded one. The
  // holder ends it with endAppend, or removes the upload.
  virtual Result<AppendGrant> beginAppend(const std::string& id, std::optional<std::uint64_t> offset,
                                          std::chrono::system_clock::time_point now) = 0;
  // By the holder of the right, once the bytes up to offset are on stable storage: returns once the new
  // offset is too. When it is not, the recorded offset stays as it was; an upload ended meanwhile fails with
  // no_such_file_or_directory. A store that servers share may end the right with it while the upload is not yet
  // whole.
  virtual Result<void> recordOffset(const std::string& id, std::uint64_t offset,
                                    std::chrono::system_clock::time_point now) = 0;
  virtual void endAppend(const std::string& id) = 0;
  // Whether the holder may still write to the partial file: asked before every piece, without waiting. A right
  // kept in one process's memory lasts; one that servers share can run out under a holder cut off from them,
  // and another server may be appending by then.
  virtual Result<void> stillHolds(const std::string& id) {
    (void)id;
    return {};
  }
  // By the holder of the right (or the cleanup): the upload is gone; the caller removes its partial file.
  virtual Result<void> remove(const std::string& id) = 0;
  // Takes out every expired upload that no request is appending to; the caller removes their partial files.
  virtual Result<std::vector<ResumableUpload>> takeExpired(std::chrono::system_clock::time_point now) = 0;
  virtual Result<std::vector<ResumableUpload>> listAll() = 0;
};

}  // namespace qs::transfer
