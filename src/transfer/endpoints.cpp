#include "transfer/endpoints.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "http/address.h"
#include "http/forwarded.h"
#include "http/server.h"
#include "core/unicode_text.h"
#include "protection/protection.h"
#include "storage/storage.h"
#include "transfer/byte_range.h"
#include "transfer/upload_steps.h"
#include "transfer_db/stored_file.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {
namespace fs = std::filesystem;
using boost::asio::awaitable;

// RAND_bytes reports success with 1 only; throwing on anything else keeps a caller from going on
// with a buffer that was not filled. The length is passed as an int, so a span must not exceed
// INT_MAX bytes.
RandomBytes cryptoRandom() {
  return [](std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("random source failed");
  };
}

bool claimWaitOver(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  return now - since >= kClaimPatience;
}

std::string getClientIP(const http::Request& request, const http::TrustedProxies& trusted) {
  return http::forwardedClient(request.peerHost, request.headers, trusted);
}

namespace {

constexpr auto kClaimRetryPause = std::chrono::milliseconds(10);

// Closes the descriptor on every way out of the handler, exceptions included. A negative value
// means there is nothing to close, which covers a failed open and a descriptor already closed by
// hand.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The answer's bytes of the file in one go, an exception kept for the caller, so that what runs beside it is
// always cancelled when it ends. An answer that carries the payload's last byte is over only once the client has
// acknowledged it: handed to the kernel, it may still be lost with the connection.
awaitable<void> sendPart(http::Exchange& ex, int fd, std::uint64_t from, std::uint64_t count, bool acknowledged,
                         std::uint64_t& sent, std::error_code& err, std::exception_ptr& failure) {
  try {
    err = co_await ex.sendFile(fd, from, count, sent);
    if (!err && sent == count && acknowledged) err = co_await ex.awaitDelivered();
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// The limit counts bytes, not characters: 1,365 characters of three bytes each make 4,095 bytes
// and pass, one more makes 4,098 and fails.
bool isValidToken(std::string_view token) {
  return !token.empty() && token.size() <= kMaxTokenBytes && token.find('\0') == std::string_view::npos &&
         isValidUtf8(token);
}

TransferEndpoints::TransferEndpoints(EndpointServices services) : s_(std::move(services)) {}

awaitable<void> TransferEndpoints::blocking(std::function<void()> job) { co_await runBlocking(s_, std::move(job)); }

awaitable<void> TransferEndpoints::storeCall(std::function<void()> job) { co_await callStore(s_, std::move(job)); }

// Released in memory when the request's task ends without releasing it; a store whose claims run out lets
// such a claim run out rather than wait on the store from a destructor.
struct TransferEndpoints::ClaimHold {
  TransferStore& db;
  std::string token;
  std::string claimant;
  bool held = false;
  ClaimHold(TransferStore& store, std::string tokenHeld) : db(store), token(std::move(tokenHeld)) {}
  ClaimHold(const ClaimHold&) = delete;
  ClaimHold& operator=(const ClaimHold&) = delete;
  ~ClaimHold() {
    if (held && !db.callsBlock()) db.releaseDelivery(token, claimant);
  }
};

awaitable<void> TransferEndpoints::downloadHandler(http::Exchange& ex) {
  const auto& req = ex.request();
  const auto start = s_.clock.monotonicNow();
  const std::string ip = getClientIP(req, s_.trustedProxies);

  if (const auto ban = s_.protection.bans.isIPBanned(ip)) {
    const std::string notice = protection::banNotice(*ban, s_.clock.monotonicNow());
    s_.log.logf("RATE-LIMIT", "Download from %s rejected: %s", ip.c_str(), notice.c_str());
    co_await ex.respond(http::textError(429, notice));
    co_return;
  }
  if (req.method != "GET") {
    s_.log.logf("DOWN-ERR", "Invalid method %s from %s (only GET accepted)", req.method.c_str(), ip.c_str());
    co_await ex.respond(http::textError(405, "Method not allowed. Only GET is accepted."));
    co_return;
  }
  std::string token(trimUnicodeSpace(req.queryValue("token")));
  if (token.empty()) token = std::string(trimUnicodeSpace(req.queryValue("passphrase")));
  if (token.empty()) {
    s_.log.logf("DOWN-ERR", "Request from %s without token rejected", ip.c_str());
    co_await ex.respond(http::textError(400, "No token provided."));
    co_return;
  }
  const bool preview = trimUnicodeSpace(req.queryValue("preview")) == "1";
  if (preview)
    s_.log.logf("PREVIEW", "Preview request from %s for token %s", ip.c_str(), maskToken(token).c_str());
  else
    s_.log.logf("DOWNLOAD", "Download request from %s for token %s", ip.c_str(), maskToken(token).c_str());

  // A full download claims its token while it runs: a download of the same token meanwhile is refused, so
  // the payload goes out once however many ask in the same moment. Previews leave the transfer as it is.
  ClaimHold claim{s_.db, token};
  std::optional<FileEntry> entry;
  // A token no upload can have been given is not even looked up.
  if (isValidToken(token)) {
    // The transfer table cannot be reached: the token may well be valid, so it is no failed attempt.
    auto unavailable = [&ex]() -> awaitable<void> {
      co_await ex.respond(http::textError(503, "Service temporarily unavailable. Please try again."));
    };
    auto found = co_await lookupTransfer(token);
    if (!found) {
      co_await unavailable();
      co_return;
    }
    entry = std::move(*found);
    if (entry && !preview) {
      claim.claimant = makeClaimant();
      std::optional<Result<bool>> granted;
      std::function<void()> take = [&] { granted.emplace(s_.db.claimDelivery(token, claim.claimant)); };
      // The delivery that holds the claim may be all but over, or its connection broken with the server about
      // to learn of it: the claim is asked for again until it is released or the patience runs out (claimWaitOver).
      boost::asio::steady_timer patience(co_await boost::asio::this_coro::executor);
      const auto since = s_.clock.monotonicNow();
      while (true) {
        granted.reset();
        co_await storeCall(take);
        if (!*granted || **granted || claimWaitOver(since, s_.clock.monotonicNow())) break;
        patience.expires_after(kClaimRetryPause);
        co_await patience.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      if (!*granted) {
        co_await unavailable();
        co_return;
      }
      if (!**granted) {
        s_.log.logf("DOWN-WARN", "Download of token %s from %s refused: another download of it is running",
                    maskToken(token).c_str(), ip.c_str());
        co_await ex.respond(http::textError(409, "Download already in progress. Please try again shortly."));
        co_return;
      }
      claim.held = true;
      // Looked up again under the claim: a download that ended in the meantime may have consumed it.
      auto again = co_await lookupTransfer(token);
      if (!again) {
        co_await endClaim(claim);
        co_await unavailable();
        co_return;
      }
      entry = std::move(*again);
      if (!entry) co_await endClaim(claim);
    }
  }
  if (!entry) {
    s_.protection.downloadFailures.recordDownloadFailure(ip);
    s_.log.logf("DOWN-WARN", "Token %s from %s not found in database (already downloaded or invalid)",
                maskToken(token).c_str(), ip.c_str());
    co_await ex.respond(http::textError(404, "Invalid or expired download token."));
    co_return;
  }

  const Result<OpenedFile> opened = openStoredFile(s_.paths.uploads, entry->DiskFilename, s_.openPayload);
  FileCloser file{opened ? opened->fd : -1};
  if (!opened && opened.error().code == StoredFileErrc::Missing) {
    s_.log.logf("DOWN-ERR", "File %s on disk not found: %s", entry->DiskFilename.c_str(),
                opened.error().message().c_str());
    // Only the entry that was looked up is dropped: a newer upload that took the token meanwhile stays.
    std::function<void()> dropDeadEntry = [&] { s_.db.removeIfNames(token, entry->DiskFilename); };
    co_await blocking(std::move(dropDeadEntry));
    co_await endClaim(claim);
    co_await ex.respond(http::textError(404, "File not found on server."));
    co_return;
  }
  if (!opened && opened.error().code == StoredFileErrc::InfoFailed) {
    s_.log.logf("DOWN-ERR", "Could not read file info for %s: %s", entry->DiskFilename.c_str(),
                opened.error().message().c_str());
    co_await endClaim(claim);
    co_await ex.respond(http::textError(500, "Server error."));
    co_return;
  }
  if (!opened) {
    // Not a vanished file (descriptors exhausted, an I/O error, something put in the payload's place): the
    // transfer stays for a later attempt.
    s_.log.logf("DOWN-ERR", "Could not open file %s: %s", entry->DiskFilename.c_str(),
                opened.error().message().c_str());
    co_await endClaim(claim);
    co_await ex.respond(http::textError(503, "Service temporarily unavailable. Please try again."));
    co_return;
  }
  const auto size = static_cast<std::uint64_t>(opened->size);
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  http::Response head;
  head.set("Content-Type", "application/octet-stream");
  head.set("Content-Disposition", "attachment; filename=\"quillsparrow.enc\"");

  if (preview) {
    const std::uint64_t n = std::min(size, kPreviewBytes);
    std::uint64_t sent = 0;
    std::error_code err = co_await ex.startBody(head, n);
    if (!err) err = co_await ex.sendFile(file.fd, 0, n, sent);
    if (err) {
      s_.log.logf("PREVIEW", "Preview transfer interrupted for %s (%s of %s sent, error: %s). File retained.",
                  entry->DiskFilename.c_str(), formatBytes(static_cast<std::int64_t>(sent)).c_str(),
                  formatBytes(static_cast<std::int64_t>(n)).c_str(), err.message().c_str());
    } else {
      s_.log.logf("PREVIEW", "Preview header delivered for %s (%s of %s in %s) to %s (file retained)",
                  entry->DiskFilename.c_str(), formatBytes(static_cast<std::int64_t>(sent)).c_str(),
                  formatBytes(static_cast<std::int64_t>(size)).c_str(),
                  elapsedString(s_.clock.monotonicNow() - start).c_str(), ip.c_str());
    }
    co_return;
  }

  // Every delivery names the stored payload, so that a receiver whose download broke can ask for the rest of
  // the same one.
  const std::string tag = payloadTag(entry->DiskFilename, size);
  head.set("Accept-Ranges", "bytes");
  head.set("ETag", tag);
  const RangeDecision wanted = decideRange(req.header("Range"), req.header("If-Range"), tag, size);
  if (wanted.answer == RangeAnswer::Unsatisfiable) {
    co_await endClaim(claim);
    const std::string unsatisfied = "bytes */" + std::to_string(size);
    s_.log.logf("DOWN-WARN", "Range of %s from %s not satisfiable (%s). File retained.", entry->DiskFilename.c_str(),
                ip.c_str(), unsatisfied.c_str());
    http::TextAnswer refusal = http::textError(416, "Requested range not satisfiable.");
    refusal.head.set("Accept-Ranges", "bytes");
    refusal.head.set("ETag", tag);
    refusal.head.set("Content-Range", unsatisfied);
    co_await ex.respond(refusal);
    co_return;
  }
  const bool part = wanted.answer == RangeAnswer::Part;
  const std::uint64_t from = part ? wanted.first : 0;
  const std::uint64_t count = part ? wanted.last - wanted.first + 1 : size;
  // Only an answer that carries the last byte completes the delivery, whatever byte it began at.
  const bool reachesEnd = from + count == size;
  const std::string span = part ? contentRange(wanted, size) : std::string();
  if (part) {
    head.status = 206;
    head.set("Content-Range", span);
  }

  std::uint64_t sent = 0;
  std::error_code err = co_await ex.startBody(head, count);
  if (part)
    s_.log.logf("DOWNLOAD", "Starting transfer of %s (%s, %s) to %s...", entry->DiskFilename.c_str(),
                formatBytes(static_cast<std::int64_t>(count)).c_str(), span.c_str(), ip.c_str());
  else
    s_.log.logf("DOWNLOAD", "Starting transfer of %s (%s) to %s...", entry->DiskFilename.c_str(),
                formatBytes(static_cast<std::int64_t>(size)).c_str(), ip.c_str());
  if (!err) {
    const auto renewEvery = s_.db.claimRenewalInterval();
    std::exception_ptr failure;
    if (renewEvery.count() > 0) {
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (sendPart(ex, file.fd, from, count, reachesEnd, sent, err, failure) || renewClaim(claim, renewEvery));
    } else {
      co_await sendPart(ex, file.fd, from, count, reachesEnd, sent, err, failure);
    }
    if (failure) {
      co_await endClaim(claim);
      std::rethrow_exception(failure);
    }
  }
  if (err || sent < count) {
    // Released before the line is logged: a receiver that resumes at once finds the token free.
    co_await endClaim(claim);
    if (part)
      s_.log.logf("DOWN-WARN",
                  "Download canceled or incomplete for %s (%s: %s of %s sent, error: %s). File retained.",
                  entry->DiskFilename.c_str(), span.c_str(), formatBytes(static_cast<std::int64_t>(sent)).c_str(),
                  formatBytes(static_cast<std::int64_t>(count)).c_str(), err ? err.message().c_str() : "<nil>");
    else
      s_.log.logf("DOWN-WARN", "Download canceled or incomplete for %s (%s of %s sent, error: %s). File retained.",
                  entry->DiskFilename.c_str(), formatBytes(static_cast<std::int64_t>(sent)).c_str(),
                  formatBytes(static_cast<std::int64_t>(size)).c_str(), err ? err.message().c_str() : "<nil>");
    co_return;
  }
  if (!part) {
    s_.log.logf("DOWNLOAD", "SUCCESS: %s completely delivered (%s in %s) to %s", entry->DiskFilename.c_str(),
                formatBytes(static_cast<std::int64_t>(sent)).c_str(),
                elapsedString(s_.clock.monotonicNow() - start).c_str(), ip.c_str());
  } else {
    s_.log.logf("DOWNLOAD", "SUCCESS: %s %s delivered (%s in %s) to %s%s", entry->DiskFilename.c_str(), span.c_str(),
                formatBytes(static_cast<std::int64_t>(sent)).c_str(),
                elapsedString(s_.clock.monotonicNow() - start).c_str(), ip.c_str(),
                reachesEnd ? "" : " (file retained)");
    if (!reachesEnd) {
      co_await endClaim(claim);
      co_return;
    }
  }
  std::function<void()> consumeTransfer = [&] {
    // Only the transfer that was delivered is consumed: a newer upload that took over the token meanwhile
    // keeps its entry and its file. The payload goes only once its entry is gone, so no entry outlives its
    // file.
    const auto consumed = s_.db.removeIfNames(token, entry->DiskFilename);
    if (!consumed) {
      s_.log.logf("DOWN-ERR", "Could not delete token %s after its download: %s", maskToken(token).c_str(),
                  consumed.error().message().c_str());
      return;
    }
    if (!*consumed) return;
    s_.log.logf("DELETE", "Download completed successfully: Deleted file %s and token %s from server",
                entry->DiskFilename.c_str(), maskToken(token).c_str());
    ::close(file.fd);
    file.fd = -1;
    removeStoredFile(s_.paths.uploads, entry->DiskFilename);
  };
  co_await blocking(std::move(consumeTransfer));
  // Only now: a download let in earlier could still find the transfer.
  co_await endClaim(claim);
}

std::string TransferEndpoints::makeClaimant() {
  std::uint8_t bytes[12];
  s_.random(bytes);
  return hex(bytes) + "-" + std::to_string(++claims_);
}

awaitable<Result<std::optional<FileEntry>>> TransferEndpoints::lookupTransfer(const std::string& token) {
  // A token that an upload in progress reserves has nothing to deliver yet.
  UploadSteps steps(s_);
  const auto reserved = co_await steps.reservationOf(token);
  if (!reserved) co_return reserved.error();
  if (*reserved) co_return std::optional<FileEntry>();
  std::optional<Result<std::optional<FileEntry>>> found;
  std::function<void()> find = [&] { found.emplace(s_.db.lookup(token)); };
  co_await storeCall(std::move(find));
  co_return std::move(*found);
}

awaitable<void> TransferEndpoints::endClaim(ClaimHold& claim) {
  if (!claim.held) co_return;
  claim.held = false;
  // A release that does not reach a shared store leaves the claim to run out.
  std::function<void()> release = [&] { s_.db.releaseDelivery(claim.token, claim.claimant); };
  co_await storeCall(std::move(release));
}

awaitable<void> TransferEndpoints::renewClaim(ClaimHold& claim, std::chrono::milliseconds every) {
  try {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    bool lapsed = false;
    for (;;) {
      timer.expires_after(every);
      const auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;  // the delivery is over
      if (lapsed) continue;
      // A renewal that fails is tried again at the next turn; the lease outlasts several.
      std::optional<Result<bool>> renewed;
      std::function<void()> renew = [&] { renewed.emplace(s_.db.renewDelivery(claim.token, claim.claimant)); };
      co_await storeCall(std::move(renew));
      if (*renewed && !**renewed) {
        lapsed = true;
        s_.log.logf("DOWN-WARN", "Claim on token %s ran out while its download was running",
                    maskToken(claim.token).c_str());
      }
    }
  } catch (const boost::system::system_error&) {
    // Cancelled while a renewal was under way: the delivery is over.
  }
}

}  // namespace qs::transfer
