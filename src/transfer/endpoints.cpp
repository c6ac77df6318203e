/*
 * Answers download requests by looking up a token, opening the payload it names and sending either
 * a short preview or the whole file. Bans, method and token are checked before the transfer table
 * or the disk is touched, and each refusal ends the request with its own status. A preview leaves
 * the transfer in place; a complete download removes the table entry first and the payload after
 * it. Work that may block goes through a runner that the request awaits, so jobs can use the
 * handler's local variables.
 */
#include "transfer/endpoints.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "core/http/address.h"
#include "core/http/forwarded.h"
#include "core/http/server.h"
#include "core/unicode_text.h"
#include "protection/protection.h"
#include "storage/storage.h"
#include "transfer/stored_file.h"
#include "transfer/transfer_store.h"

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

std::string getClientIP(const http::Request& request, const http::TrustedProxies& trusted) {
  return http::forwardedClient(request.peerHost, request.headers, trusted);
}

namespace {

// Closes the descriptor on every way out of the handler, exceptions included. A negative value
// means there is nothing to close, which covers a failed open and a descriptor already closed by
// hand.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The limit counts bytes, not characters: 1,365 characters of three bytes each make 4,095 bytes
// and pass, one more makes 4,098 and fails.
bool isValidToken(std::string_view token) {
  return !token.empty() && token.size() <= kMaxTokenBytes && token.find('\0') == std::string_view::npos &&
         isValidUtf8(token);
}

TransferEndpoints::TransferEndpoints(EndpointServices services) : s_(std::move(services)) {}

// Jobs capture the caller's locals by reference. That holds only while the caller awaits this
// call, since its frame must outlive the job; a job must not be started and left behind.
awaitable<void> TransferEndpoints::blocking(std::function<void()> job) {
  if (s_.runBlocking)
    co_await s_.runBlocking(std::move(job));
  else
    job();
}

awaitable<void> TransferEndpoints::storeCall(std::function<void()> job) {
  if (s_.db.callsBlock())
    co_await blocking(std::move(job));
  else
    job();
}

awaitable<void> TransferEndpoints::downloadHandler(http::Exchange& ex) {
  const auto& req = ex.request();
  const auto start = s_.clock.monotonicNow();
  const std::string ip = getClientIP(req, s_.trustedProxies);

  // Checked before anything else in the request, so a banned address costs no table lookup and
  // adds no further download failure.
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
  // A "token" that is missing or only white space falls back to "passphrase"; when both are given,
  // "token" wins.
  if (token.empty()) token = std::string(trimUnicodeSpace(req.queryValue("passphrase")));
  if (token.empty()) {
    s_.log.logf("DOWN-ERR", "Request from %s without token rejected", ip.c_str());
    co_await ex.respond(http::textError(400, "No token provided."));
    co_return;
  }
  // Only "1" asks for a preview. Any other value, "true" included, is a full download and consumes
  // the transfer on success.
  const bool preview = trimUnicodeSpace(req.queryValue("preview")) == "1";
  if (preview)
    s_.log.logf("PREVIEW", "Preview request from %s for token %s", ip.c_str(), maskToken(token).c_str());
  else
    s_.log.logf("DOWNLOAD", "Download request from %s for token %s", ip.c_str(), maskToken(token).c_str());

  std::optional<FileEntry> entry;
  // A token no upload can have been given is not even looked up.
  if (isValidToken(token)) {
    std::optional<Error> storeError;
    std::function<void()> find = [&] {
      auto found = s_.db.lookup(token);
      if (found) entry = std::move(*found);
      else storeError = found.error();
    };
    co_await storeCall(std::move(find));
    if (storeError) {
      // The transfer table cannot be reached: the token may well be valid, so it is no failed attempt.
      co_await ex.respond(http::textError(503, "Service temporarily unavailable. Please try again."));
      co_return;
    }
  }
  // Malformed and unknown tokens both end here, with the same answer and one recorded failure
  // each. A request without a token and an unreachable table have returned earlier and are not
  // counted.
  if (!entry) {
    s_.protection.downloadFailures.recordDownloadFailure(ip);
    s_.log.logf("DOWN-WARN", "Token %s from %s not found in database (already downloaded or invalid)",
                maskToken(token).c_str(), ip.c_str());
    co_await ex.respond(http::textError(404, "Invalid or expired download token."));
    co_return;
  }

  const OpenedFile opened = openStoredFile(s_.paths.uploads, entry->DiskFilename, s_.openPayload);
  // Takes ownership before the error checks, so each return below closes whatever was opened.
  FileCloser file{opened.fd};
  if (opened.error && opened.error->code == StoredFileErrc::Missing) {
    s_.log.logf("DOWN-ERR", "File %s on disk not found: %s", entry->DiskFilename.c_str(), opened.error->text.c_str());
    // Only the entry that was looked up is dropped: a newer upload that took the token meanwhile stays.
    std::function<void()> dropDeadEntry = [&] { s_.db.removeIfNames(token, entry->DiskFilename); };
    co_await blocking(std::move(dropDeadEntry));
    co_await ex.respond(http::textError(404, "File not found on server."));
    co_return;
  }
  if (opened.error && opened.error->code == StoredFileErrc::InfoFailed) {
    s_.log.logf("DOWN-ERR", "Could not read file info for %s: %s", entry->DiskFilename.c_str(),
                opened.error->text.c_str());
    co_await ex.respond(http::textError(500, "Server error."));
    co_return;
  }
  if (opened.error) {
    // Not a vanished file (descriptors exhausted, an I/O error, something put in the payload's place): the
    // transfer stays for a later attempt.
    s_.log.logf("DOWN-ERR", "Could not open file %s: %s", entry->DiskFilename.c_str(), opened.error->text.c_str());
    co_await ex.respond(http::textError(503, "Service temporarily unavailable. Please try again."));
    co_return;
  }
  const auto size = static_cast<std::uint64_t>(opened.size);
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  http::Response head;
  head.set("Content-Type", "application/octet-stream");
  head.set("Content-Disposition", "attachment; filename=\"quillsparrow.enc\"");

  if (preview) {
    // At most 65,664 bytes: a 1,000-byte payload is previewed whole, a 1 MiB payload is cut at
    // that limit. The body is started with n, not the full size, to match what is sent.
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

  std::uint64_t sent = 0;
  std::error_code err = co_await ex.startBody(head, size);
  s_.log.logf("DOWNLOAD", "Starting transfer of %s (%s) to %s...", entry->DiskFilename.c_str(),
              formatBytes(static_cast<std::int64_t>(size)).c_str(), ip.c_str());
  if (!err) err = co_await ex.sendFile(file.fd, 0, size, sent);
  // A send that ends without an error but short of the full size counts as incomplete too, and is
  // logged with "<nil>". Either way the entry and the payload stay, so the client can try again
  // with the same token.
  if (err || sent < size) {
    s_.log.logf("DOWN-WARN", "Download canceled or incomplete for %s (%s of %s sent, error: %s). File retained.",
                entry->DiskFilename.c_str(), formatBytes(static_cast<std::int64_t>(sent)).c_str(),
                formatBytes(static_cast<std::int64_t>(size)).c_str(), err ? err.message().c_str() : "<nil>");
    co_return;
  }
  s_.log.logf("DOWNLOAD", "SUCCESS: %s completely delivered (%s in %s) to %s", entry->DiskFilename.c_str(),
              formatBytes(static_cast<std::int64_t>(sent)).c_str(),
              elapsedString(s_.clock.monotonicNow() - start).c_str(), ip.c_str());
  std::function<void()> consumeTransfer = [&] {
    // Only the transfer that was delivered is consumed: a newer upload that took over the token meanwhile
    // keeps its entry and its file. The payload goes only once its entry is gone, so no entry outlives its
    // file.
    const auto consumed = s_.db.removeIfNames(token, entry->DiskFilename);
    // On an error the entry may still be in the table, so the payload must stay for it.
    if (!consumed) {
      s_.log.logf("DOWN-ERR", "Could not delete token %s after its download: %s", maskToken(token).c_str(),
                  consumed.error().text.c_str());
      return;
    }
    // False means that no entry was removed, for instance because a newer upload holds the token;
    // this request then deletes nothing.
    if (!*consumed) return;
    s_.log.logf("DELETE", "Download completed successfully: Deleted file %s and token %s from server",
                entry->DiskFilename.c_str(), maskToken(token).c_str());
    ::close(file.fd);
    // Without this, FileCloser would close the same number again at the end of the handler, when
    // it may already belong to another request's file.
    file.fd = -1;
    removeStoredFile(s_.paths.uploads, entry->DiskFilename);
  };
  // The body has already been sent, so a failure in this step shows up in the log but not in the
  // client's response.
  co_await blocking(std::move(consumeTransfer));
}

}  // namespace qs::transfer
