#pragma once
// The client endpoints: upload ("/upload") and download ("/download").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "http/forwarded.h"
#include "http/http.h"
#include "core/paths.h"
#include "transfer/token_gate.h"
#include "transfer_db/stored_file.h"
#include "transfer_db/transfer_store.h"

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

class ResumableStore;
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;
// Runs a job that may block on the disk (fsync, rename, the database save) away from the connection threads,
// and resumes the request when it is done. Empty: the job runs in place.
using BlockingRunner = std::function<boost::asio::awaitable<void>(std::function<void()>)>;
RandomBytes cryptoRandom();  // OpenSSL's RAND_bytes
// Lower-case hex digits of the bytes.
std::string hex(std::span<const std::uint8_t> bytes);

inline constexpr std::uint64_t kMaxUploadBytes = 32ULL << 30;
inline constexpr std::uint64_t kFormMemoryBytes = 16ULL << 20;
inline constexpr std::uint64_t kUploadFloorBytes = 200ULL << 20;
inline constexpr std::uint64_t kPreviewBytes = 64 * 1024 + 128;
inline constexpr const char* kIncomingPrefix = "incoming_";
inline constexpr std::size_t kMaxTokenBytes = 4096;

// How long a full download waits for the claim that another delivery of its token holds before it is refused
// (409). A resumed range gets in once the server has seen the earlier connection break: the delivery that held
// the claim then releases it, within the tens of milliseconds its wait for the receiver's acknowledgements takes
// to look again. A connection that broke without the server's knowing (no reset reached it) keeps its claim
// until its deadlines end it, and waiting longer would only hold the asker's connection. Measured on the
// services' clock, so tests move it.
inline constexpr auto kClaimPatience = std::chrono::milliseconds(250);
bool claimWaitOver(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now);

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
  // Shared by the copies of these services that the form upload and the resumable endpoint hold.
  std::shared_ptr<TokenGate> tokenGate = std::make_shared<TokenGate>();
};

// The client address: the peer, or for a trusted proxy the client it forwards for (X-Forwarded-For walked from
// the right, else X-Real-IP).
std::string getClientIP(const http::Request& request, const http::TrustedProxies& trusted);

class TransferEndpoints {
 public:
  explicit TransferEndpoints(EndpointServices services);
  boost::asio::awaitable<void> uploadHandler(http::Exchange& exchange);
  boost::asio::awaitable<void> downloadHandler(http::Exchange& exchange);

 private:
  boost::asio::awaitable<void> blocking(std::function<void()> job);
  // A call of the transfer store: on the blocking pool when the store waits on a disk or a network.
  boost::asio::awaitable<void> storeCall(std::function<void()> job);
  std::string makeStoredName() const;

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
