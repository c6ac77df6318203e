// The resumable endpoint: its protocol checks, the creation of an upload, its state and its termination. The
// appends and the completion are in tus_append.cpp.
#include <filesystem>
#include <limits>

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "http/server.h"
#include "protection/protection.h"
#include "storage/storage.h"
#include "transfer/tus_endpoint.h"
#include "transfer/incoming_file.h"
#include "transfer/tus_answers.h"
#include "transfer/tus_protocol.h"

namespace qs::transfer {
namespace fs = std::filesystem;
using boost::asio::awaitable;

awaitable<void> TusEndpoint::handle(http::Exchange& ex) {
  const auto& req = ex.request();
  const std::string_view rest = std::string_view(req.path).substr(std::min(req.path.size(), kTusPath.size()));
  if (!s_.resumable || !(rest.empty() || rest.front() == '/')) {
    co_await http::notFound(ex);
    co_return;
  }
  const std::string_view method = effectiveMethod(req);
  if (method == "OPTIONS") {
    http::Response head = tusHead(204);
    head.set("Tus-Version", std::string(kTusVersion));
    head.set("Tus-Extension", std::string(kTusExtensions));
    head.set("Tus-Max-Size", std::to_string(kMaxUploadBytes));
    co_await ex.respond(head, {});
    co_return;
  }
  const std::string ip = getClientIP(req, s_.trustedProxies);
  if (const std::string* version = req.header("Tus-Resumable"); !version || *version != kTusVersion) {
    http::TextAnswer refusal = tusText(412, "Precondition failed: Tus-Resumable 1.0.0 is required.");
    refusal.head.set("Tus-Version", std::string(kTusVersion));
    closeIfBodyUnread(ex);
    co_await ex.respond(refusal);
    co_return;
  }
  if (rest.empty() || rest == "/") {
    if (method == "POST") {
      co_await create(ex, ip);
    } else {
      closeIfBodyUnread(ex);
      co_await notAllowed(ex, "POST, OPTIONS", "Method not allowed. Only POST is accepted.");
    }
    co_return;
  }
  const std::string id(rest.substr(1));
  // Appends, state and termination do not count against the upload rate; a ban holds all the same.
  if (const auto ban = s_.protection.bans.isIPBanned(ip)) {
    const std::string notice = protection::banNotice(*ban, s_.clock.monotonicNow());
    s_.log.logf("RATE-LIMIT", "Upload from %s rejected: %s", ip.c_str(), notice.c_str());
    closeIfBodyUnread(ex);
    co_await answerText(ex, 429, notice);
    co_return;
  }
  if (method == "HEAD") co_await state(ex, id);  // an id of another form is not found as an unknown one
  else if (!isUploadId(id)) {
    closeIfBodyUnread(ex);
    co_await answerText(ex, 404, kUploadNotFound);
  } else if (method == "PATCH") co_await patch(ex, id, ip);
  else if (method == "DELETE") co_await terminate(ex, id, ip);
  else {
    closeIfBodyUnread(ex);
    co_await notAllowed(ex, "HEAD, PATCH, DELETE, OPTIONS",
                        "Method not allowed. Only HEAD, PATCH and DELETE are accepted.");
  }
}

awaitable<void> TusEndpoint::create(http::Exchange& ex, const std::string& ip) {
  const auto& req = ex.request();
  // Refused before the body is read: the connection cannot carry another request.
  auto refuse = [&ex](int status, std::string_view text) -> awaitable<void> {
    closeIfBodyUnread(ex);
    co_await answerText(ex, status, text);
  };
  const auto limit = s_.protection.rateLimiter.checkRateLimit(ip);
  if (!limit.allowed) {
    s_.log.logf("RATE-LIMIT", "Upload from %s rejected: %s", ip.c_str(), limit.message.c_str());
    co_await refuse(429, limit.message);
    co_return;
  }
  s_.log.logf("UPLOAD", "New request from %s", ip.c_str());

  // Uploads of a length told later, and uploads put together from others, are extensions this server does not
  // announce: a client that sends them anyway is refused rather than served something else than it asked for.
  if (req.header("Upload-Defer-Length") || req.header("Upload-Concat")) {
    s_.log.logf("UPLOAD-ERR", "Request from %s rejected: Unsupported tus extension", ip.c_str());
    co_await refuse(400, "Upload-Length is required: deferred lengths and concatenation are not supported.");
    co_return;
  }
  const std::string* lengthField = req.header("Upload-Length");
  const auto length = lengthField ? parseCount(*lengthField) : std::nullopt;
  if (!length) {
    s_.log.logf("UPLOAD-ERR", "Request from %s rejected: No valid Upload-Length", ip.c_str());
    co_await refuse(400, "Upload-Length is missing or invalid.");
    co_return;
  }
  if (*length > kMaxUploadBytes) {
    s_.log.logf("UPLOAD-ERR", "Upload from %s rejected: File exceeds the 32 GB limit", ip.c_str());
    co_await refuse(413, "Upload rejected: File exceeds the 32 GB limit.");
    co_return;
  }
  const std::string* metadata = req.header("Upload-Metadata");
  const MetadataToken token = tokenFromMetadata(metadata ? *metadata : std::string());
  if (token.state == MetadataToken::State::Invalid) {
    s_.log.logf("UPLOAD-ERR", "Request from %s rejected: Invalid Upload-Metadata", ip.c_str());
    co_await refuse(400, "Upload-Metadata is invalid.");
    co_return;
  }
  if (token.state == MetadataToken::State::Missing) {
    s_.log.logf("UPLOAD-ERR", "Request from %s rejected: No token provided", ip.c_str());
    co_await refuse(400, "No token provided.");
    co_return;
  }
  if (token.state == MetadataToken::State::Malformed || !isValidToken(token.token)) {
    s_.log.logf("UPLOAD-ERR", "Request from %s rejected: Invalid token", ip.c_str());
    co_await refuse(400, "Invalid token.");
    co_return;
  }
  FileEntry holder;
  const auto conflict = co_await steps_.checkTokenConflict(token.token, holder);
  if (conflict == UploadFacts::Conflict::Unavailable) {
    co_await refuse(503, kUnavailable);
    co_return;
  }
  if (conflict == UploadFacts::Conflict::Held) {
    steps_.logConflict(token.token, holder);
    co_await refuse(409, "Upload failed. Please try again.");
    co_return;
  }

  const auto now = s_.clock.wallNow();
  ResumableUpload upload{newUploadId(s_.random), token.token, *length, 0, now, now, ip};
  // From here to the check after the reservation, no form upload records this token (token_gate.h).
  auto turn = s_.tokenGate->enter(token.token, TokenGate::Kind::Creation, reservationHolder(upload), holder);
  if (!turn) {
    steps_.logConflict(token.token, holder);
    co_await refuse(409, "Upload failed. Please try again.");
    co_return;
  }
  CreationLimits limits{std::numeric_limits<std::uint64_t>::max(), kUploadFloorBytes, s_.tusMaxPerAddress,
                        s_.tusMaxUploads};
  // A drive that cannot be measured does not stop uploads, as with the form upload's floor.
  if (const auto usage = s_.probe.getDiskUsage(s_.paths.uploads)) limits.available = usage->available;
  const fs::path partial = s_.paths.uploads / partialFileName(upload.id);
  std::optional<Result<CreateOutcome>> created;
  Error fileError;
  // The partial file is in place before the state names it; a state that does not come about takes it along.
  std::function<void()> create = [&] {
    IncomingFile file;
    if (auto opened = file.resume(partial, 0, true); !opened) {
      fileError = std::move(opened).error();
      return;
    }
    file.discard();
    syncDirectory(s_.paths.uploads);
    created.emplace(s_.resumable->create(upload, limits));
    if (!*created || (*created)->refusal != CreateOutcome::Refusal::None) {
      std::error_code ec;
      fs::remove(partial, ec);
    }
  };
  co_await runBlocking(s_, std::move(create));
  using Refusal = CreateOutcome::Refusal;
  if (!created) {
    s_.log.logf("UPLOAD-ERR", "Could not create target file %s: %s",
                maskUploadId((s_.paths.uploads / partial.filename()).lexically_normal().string(), upload.id).c_str(),
                maskUploadId(fileError.message(), upload.id).c_str());
    co_await refuse(500, "Server error saving file.");
    co_return;
  }
  if (!*created) {
    co_await refuse(503, kUnavailable);
    co_return;
  }
  switch ((*created)->refusal) {
    case Refusal::None: break;
    case Refusal::TokenReserved:
      steps_.logConflict(token.token, (*created)->holder ? reservationHolder(*(*created)->holder) : *(*created)->taken);
      co_await refuse(409, "Upload failed. Please try again.");
      co_return;
    case Refusal::StorageFull:
      s_.log.logf("STORAGE-CRITICAL", "Upload from %s rejected: Disk space running low! Only %s available.", ip.c_str(),
                  formatBytes(static_cast<std::int64_t>((*created)->left)).c_str());
      co_await refuse(507, "Upload rejected: Server storage is full.");
      co_return;
    case Refusal::AddressBound:
      s_.log.logf("UPLOAD-ERR", "Upload from %s rejected: %zu uploads in progress from this address", ip.c_str(),
                  s_.tusMaxPerAddress);
      co_await refuse(429, kTooManyFromAddress);
      co_return;
    case Refusal::TotalBound:
      s_.log.logf("UPLOAD-ERR", "Upload from %s rejected: %zu uploads in progress on the server", ip.c_str(),
                  s_.tusMaxUploads);
      co_await refuse(503, kUnavailable);
      co_return;
    case Refusal::NotSaved:
      s_.log.logf("UPLOAD-ERR", "Could not record resumable upload %s (Token: %s): %s", maskToken(upload.id).c_str(),
                  maskToken(token.token).c_str(), (*created)->notSaved->message().c_str());
      co_await refuse(500, "Server error saving file.");
      co_return;
  }
  // A form upload that passed its check before the gate, or a resumable upload completing under the token, may
  // have recorded it meanwhile: now that the reservation stands, whatever records next sees it, and a record
  // that came first is seen here.
  const auto recorded = co_await steps_.checkTransferConflict(token.token, holder);
  turn.reset();
  if (recorded != UploadFacts::Conflict::Free) {
    std::function<void()> undo = [&] {
      s_.resumable->remove(upload.id);
      std::error_code ec;
      fs::remove(partial, ec);
    };
    co_await runBlocking(s_, std::move(undo));
    if (recorded == UploadFacts::Conflict::Held) steps_.logConflict(token.token, holder);
    const bool held = recorded == UploadFacts::Conflict::Held;
    co_await refuse(held ? 409 : 503, held ? "Upload failed. Please try again." : kUnavailable);
    co_return;
  }
  s_.log.logf("UPLOAD", "Resumable upload %s created (%s, Token: %s) from %s", maskToken(upload.id).c_str(),
              formatBytes(static_cast<std::int64_t>(upload.length)).c_str(), maskToken(token.token).c_str(),
              ip.c_str());

  // With a body of its own (creation with upload), or with nothing to wait for (an empty upload), the creation
  // appends as a first PATCH would.
  if (isOffsetStream(req.header("Content-Type")) || upload.length == 0) {
    std::optional<Result<AppendGrant>> grant;
    std::function<void()> begin = [&] { grant.emplace(s_.resumable->beginAppend(upload.id, 0, now)); };
    co_await steps_.resumableCall(std::move(begin));
    if (*grant && (*grant)->state == AppendGrant::State::Granted) {
      co_await append(ex, upload, ip, true);
      co_return;
    }
  }
  http::Response head = tusHead(201);
  head.set("Location", std::string(kTusPath) + "/" + upload.id);
  head.set("Upload-Expires", httpDate(expiresAt(upload)));
  closeIfBodyUnread(ex);  // a body of another type is not the upload's, and stays unread
  co_await ex.respond(head, {});
}

awaitable<void> TusEndpoint::state(http::Exchange& ex, const std::string& id) {
  std::optional<Result<std::optional<ResumableUpload>>> found;
  std::function<void()> find = [&] { found.emplace(s_.resumable->find(id, s_.clock.wallNow())); };
  if (isUploadId(id)) co_await steps_.resumableCall(std::move(find));
  else found.emplace(std::optional<ResumableUpload>());
  if (!*found) {
    co_await answerText(ex, 503, kUnavailable);
    co_return;
  }
  http::Response head = tusHead(404);
  head.set("Cache-Control", "no-store");
  if (const auto& upload = **found) {
    head.status = 200;
    head.set("Upload-Offset", std::to_string(upload->offset));
    head.set("Upload-Length", std::to_string(upload->length));
    head.set("Upload-Expires", httpDate(expiresAt(*upload)));
  }
  co_await ex.respond(head, {});
}

awaitable<void> TusEndpoint::terminate(http::Exchange& ex, const std::string& id, const std::string& ip) {
  std::optional<Result<AppendGrant>> grant;
  std::function<void()> begin = [&] { grant.emplace(s_.resumable->beginAppend(id, std::nullopt, s_.clock.wallNow())); };
  co_await steps_.resumableCall(std::move(begin));
  if (!*grant) {
    co_await answerText(ex, 503, kUnavailable);
    co_return;
  }
  switch ((*grant)->state) {
    case AppendGrant::State::NotFound:
      co_await answerText(ex, 404, kUploadNotFound);
      co_return;
    case AppendGrant::State::Busy:
    case AppendGrant::State::OffsetMismatch:
      co_await answerText(ex, 423, kUploadLocked);
      co_return;
    case AppendGrant::State::Granted: break;
  }
  const ResumableUpload& upload = (*grant)->upload;
  std::function<void()> terminate = [&] {
    s_.resumable->remove(id);
    std::error_code ec;
    fs::remove(s_.paths.uploads / partialFileName(id), ec);
  };
  co_await runBlocking(s_, std::move(terminate));
  s_.log.logf("DELETE", "Resumable upload %s terminated (Token: %s, %s of %s received) by %s", maskToken(id).c_str(),
              maskToken(upload.token).c_str(), formatBytes(static_cast<std::int64_t>(upload.offset)).c_str(),
              formatBytes(static_cast<std::int64_t>(upload.length)).c_str(), ip.c_str());
  const http::Response done = tusHead(204);
  co_await ex.respond(done, {});
}

}  // namespace qs::transfer
