#pragma once
// What the endpoints, the cleanup and the console need from the transfer table, whichever store holds it:
// the JSON file of a single server, or a database that several servers share. Each operation is one step
// the store performs whole, so that servers sharing a store never act on a state another one has changed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"

namespace qs::transfer {

// A transfer is alive while its age is at most this; older ones expire and give their token up.
inline constexpr auto kTransferLifetime = std::chrono::hours(24);

struct FileEntry {
  std::string DiskFilename;  // bare name inside the upload directory
  std::chrono::system_clock::time_point UploadTime{};
  std::int64_t FileSize = 0;
  std::string RemoteIP;
};

// Ordered by the tokens' bytes, the order in which the file lists them.
using TransferTable = std::map<std::string, FileEntry>;

struct ConflictCheck {
  std::optional<FileEntry> holder;          // a live transfer holds the token: the upload is refused
  std::optional<std::string> releasedFile;  // an expired transfer gave the token up; its payload is the caller's to remove
};

struct RecordOutcome {
  bool recorded = false;
  std::optional<FileEntry> holder;          // not recorded: the live transfer that holds the token
  std::optional<std::string> releasedFile;  // recorded over an expired transfer, whose payload is the caller's to remove
  // Not recorded: why the record did not reach stable storage. An expired transfer it replaced stays removed
  // all the same, and releasedFile names its payload.
  std::optional<Error> notSaved;
  // Neither recorded nor refused for all the store can tell: the statement went out, the connection broke
  // and the row could not be read back. The row may name the payload, so the caller keeps the payload and
  // acknowledges nothing.
  bool undetermined = false;
};

struct ExpiredTransfer {
  std::string token;
  FileEntry entry;
  std::chrono::nanoseconds age{};  // as the store measured it when it took the transfer out
};

class TransferStore {
 public:
  virtual ~TransferStore() = default;

  // True when the calls wait on a disk or a network: callers keep them off the connection threads.
  virtual bool callsBlock() const = 0;
  // Where the payload files the store names are kept.
  virtual const std::filesystem::path& uploadDir() const = 0;

  // Before an upload is stored: whether a live transfer holds the token. An expired holder is taken out.
  // now is the caller's clock, for a store that keeps none of its own.
  virtual Result<ConflictCheck> checkConflict(const std::string& token, std::chrono::system_clock::time_point now) = 0;
  // Records a finished upload under token once it is on stable storage. Refused when a live transfer holds
  // the token by now (two uploads of one token may both have passed checkConflict), or when the record
  // could not be made durable; a refused upload leaves no record.
  virtual Result<RecordOutcome> record(const std::string& token, const FileEntry& entry) = 0;
  virtual Result<std::optional<FileEntry>> lookup(const std::string& token) = 0;
  // Deletes token's transfer only while it still names diskFilename, so a transfer that has since taken
  // the token over stays. True when this call deleted it.
  virtual Result<bool> removeIfNames(const std::string& token, const std::string& diskFilename) = 0;
  // Takes out every transfer older than the lifetime at now (or the store's own clock); each is handed to
  // exactly one caller, however many servers ask at once. The caller removes their payloads.
  virtual Result<std::vector<ExpiredTransfer>> takeExpired(std::chrono::system_clock::time_point now) = 0;
  // The payload names the store's transfers hold.
  virtual Result<std::set<std::string>> referencedNames() = 0;
  virtual Result<TransferTable> listAll() = 0;
  // Takes out every transfer; the caller removes their payloads.
  virtual Result<TransferTable> takeAll() = 0;
  // Writes the store's copy on disk where it keeps one; the cleanup calls it after a pass that changed
  // something, start-up at shutdown.
  virtual void saveSnapshot() {}

  // A full download claims its token while it runs, so that a token is delivered once however many ask at
  // the same moment. claimant names one download. True when granted: no other claimant holds the token.
  virtual Result<bool> claimDelivery(const std::string& token, const std::string& claimant) = 0;
  // Ends the claim if claimant still holds it.
  virtual Result<bool> releaseDelivery(const std::string& token, const std::string& claimant) = 0;
  // A store whose claims run out unless renewed (so that a server that dies holds none for ever): how often a
  // running download renews its claim. Zero: a claim lasts until it is released.
  virtual std::chrono::milliseconds claimRenewalInterval() const { return {}; }
  // Extends claimant's claim; false when it no longer holds it.
  virtual Result<bool> renewDelivery(const std::string&, const std::string&) { return true; }
};

}  // namespace qs::transfer
