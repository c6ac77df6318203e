#pragma once
// The client endpoints: upload ("/upload") and download ("/download").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "http/forwarded.h"
#include "http/http.h"
#include "core/paths.h"
#include "transfer_db/resumable_store.h"
#include "transfer_db/stored_file.h"
#include "transfer_db/transfer_store.h"
#include "transfer/upload_decision.h"

namespace qs {
class Clock;
class EventLog;
}  // namespace qs
namespace qs::protection {
struct Protection;
}
namespace qs::storage {
class DiskProbe;
class StorageMonitor;
}  // namespace qs::storage

namespace qs::transfer {

using RandomBytes = std::function<void(std::span<std::uint8_t>)>;
// Runs a job that may block on the disk (fsync, rename, the database save) away from the connection threads,
// and resumes the request when it is done. Empty: the job runs in place.
using BlockingRunner = std::function<boost::asio::awaitable<void>(std::function<void()>)>;
RandomBytes cryptoRandom();  // OpenSSL's RAND_bytes

inline constexpr std::uint64_t kMaxUploadBytes = 32ULL << 30;
inline constexpr std::uint64_t kFormMemoryBytes = 16ULL << 20;
inline constexpr std::uint64_t kUploadFloorBytes = 200ULL << 20;
inline constexpr std::uint64_t kPreviewBytes = 64 * 1024 + 128;
inline constexpr const char* kIncomingPrefix = "incoming_";
inline constexpr std::size_t kMaxTokenBytes = 4096;

// A token an upload may be stored under: 1 to 4,096 bytes of valid UTF-8 without U+0000 (already trimmed).
bool isValidToken(std::string_view token);

struct EndpointServices {
  TransferStore& db;
  protection::Protection& protection;
  storage::DiskProbe& probe;
  storage::StorageMonitor& monitor;
  EventLog& log;
  const Clock& clock;
  Paths paths;
  RandomBytes random = cryptoRandom();
  std::uint64_t maxBodyBytes = kMaxUploadBytes;  // smaller in tests
  BlockingRunner runBlocking = {};
  FileOpener openPayload = {};  // empty: openat(2); tests inject failures
  http::TrustedProxies trustedProxies = http::TrustedProxies::loopback();  // whose forwarding headers count
  // In an upload directory that several servers share, this server's mark in the names of files still
  // arriving, so its start-up sweep takes only its own. Empty: a directory of its own.
  std::string nodeId = {};
  // The uploads in progress of the resumable endpoint; none: the endpoint is not served and reserves no token.
  ResumableStore* resumable = nullptr;
  std::size_t tusMaxPerAddress = 10;  // QS_TUS_MAX_PER_ADDRESS
  std::size_t tusMaxUploads = 1000;   // QS_TUS_MAX_UPLOADS
};

// The client address: the peer, or for a trusted proxy the client it forwards for (X-Forwarded-For walked from
// the right, else X-Real-IP).
std::string getClientIP(const http::Request& request, const http::TrustedProxies& trusted);

class IncomingFile;

// An upload in progress as the conflict line names a holder: "resumable_" and its masked id.
FileEntry reservationHolder(const ResumableUpload& upload);

class TransferEndpoints {
 public:
  explicit TransferEndpoints(EndpointServices services);
  boost::asio::awaitable<void> uploadHandler(http::Exchange& exchange);
  boost::asio::awaitable<void> downloadHandler(http::Exchange& exchange);
  // The resumable endpoint: "/upload/tus" (OPTIONS, POST) and "/upload/tus/<id>" (HEAD, PATCH, DELETE).
  boost::asio::awaitable<void> tusHandler(http::Exchange& exchange);

 private:
  boost::asio::awaitable<void> blocking(std::function<void()> job);
  // A call of the transfer store: on the blocking pool when the store waits on a disk or a network.
  boost::asio::awaitable<void> storeCall(std::function<void()> job);
  std::string makeStoredName() const;

  // The steps of an upload, whichever endpoint received it (upload_steps.cpp): whether a live transfer or another
  // upload in progress holds the token (an expired holder gives it up), the payload to stable storage under its
  // stored name, then its record under the token; the conflict and success lines.
  boost::asio::awaitable<UploadFacts::Conflict> checkTokenConflict(const std::string& token, FileEntry& holder);
  boost::asio::awaitable<UploadFacts::Finalize> finalizePayload(IncomingFile& incoming,
                                                               const std::filesystem::path& target, Error& why);
  struct Recording {
    UploadFacts::Record record = UploadFacts::Record::NotRun;
    FileEntry holder;          // Held: the live transfer that holds the token
    std::string notSavedWhy;   // NotSaved
  };
  boost::asio::awaitable<Recording> recordPayload(const std::string& token, const FileEntry& entry);
  void logConflict(const std::string& token, const FileEntry& holder);
  void logStored(const std::string& storedName, std::int64_t bytes, std::chrono::nanoseconds elapsed,
                 const std::string& token, const std::string& ip);

  // The resumable endpoint's requests (tus_endpoint.cpp, tus_append.cpp).
  boost::asio::awaitable<void> tusCreate(http::Exchange& exchange, const std::string& ip);
  boost::asio::awaitable<void> tusState(http::Exchange& exchange, const std::string& id);
  boost::asio::awaitable<void> tusPatch(http::Exchange& exchange, const std::string& id, const std::string& ip);
  boost::asio::awaitable<void> tusDelete(http::Exchange& exchange, const std::string& id, const std::string& ip);
  // Appends the request's body to a granted upload, records the new offset and completes the upload when
  // it is whole; answers the request (201 with location for a creation, else 204).
  boost::asio::awaitable<void> tusAppend(http::Exchange& exchange, ResumableUpload upload, const std::string& ip,
                                         bool creation);
  // The upload is whole: its partial file becomes a payload recorded under the token, and the upload is gone.
  boost::asio::awaitable<void> tusComplete(http::Exchange& exchange, const ResumableUpload& upload, IncomingFile& file,
                                           const std::string& ip, bool creation);
  // A call of the resumable store, on the blocking pool when it waits on a disk.
  boost::asio::awaitable<void> resumableCall(std::function<void()> job);

  // A full download's claim on its token (transfer_store.h), from its grant to its release.
  struct ClaimHold;
  std::string makeClaimant();
  boost::asio::awaitable<Result<std::optional<FileEntry>>> lookupTransfer(const std::string& token);
  boost::asio::awaitable<void> endClaim(ClaimHold& claim);
  // Renews the claim until cancelled, for a store whose claims run out.
  boost::asio::awaitable<void> renewClaim(ClaimHold& claim, std::chrono::milliseconds every);

  EndpointServices s_;
  std::atomic<std::uint64_t> claims_{0};
};

}  // namespace qs::transfer
