// The resumable endpoint's appends: a PATCH (or a creation with a body) adds its bytes at the recorded offset,
// makes them durable, records the new offset, and the append that makes the upload whole completes it as the
// form upload ends.
#include <filesystem>

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "transfer/tus_endpoint.h"
#include "transfer/incoming_file.h"
#include "transfer/tus_answers.h"
#include "transfer/tus_protocol.h"

namespace qs::transfer {
namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

http::Response progressHead(int status, const ResumableUpload& upload) {
  http::Response head = tusHead(status);
  head.set("Upload-Offset", std::to_string(upload.offset));
  head.set("Upload-Expires", httpDate(expiresAt(upload)));
  return head;
}

}  // namespace

awaitable<void> TusEndpoint::patch(http::Exchange& ex, const std::string& id, const std::string& ip) {
  const auto& req = ex.request();
  const auto now = s_.clock.wallNow();
  std::optional<Result<std::optional<ResumableUpload>>> found;
  std::function<void()> find = [&] { found.emplace(s_.resumable->find(id, now)); };
  co_await steps_.resumableCall(std::move(find));
  if (!*found || !**found) {
    closeIfBodyUnread(ex);
    if (*found) co_await answerText(ex, 404, kUploadNotFound);
    else co_await answerText(ex, 503, "Service temporarily unavailable. Please try again.");
    co_return;
  }
  if (!isOffsetStream(req.header("Content-Type"))) {
    closeIfBodyUnread(ex);
    co_await answerText(ex, 415, "Unsupported media type: application/offset+octet-stream is required.");
    co_return;
  }
  const std::string* offsetField = req.header("Upload-Offset");
  const auto offset = offsetField ? parseCount(*offsetField) : std::nullopt;
  if (!offset) {
    closeIfBodyUnread(ex);
    co_await answerText(ex, 400, "Upload-Offset is missing or invalid.");
    co_return;
  }
  // One append at a time: a second one while the first runs would write over the same bytes.
  std::optional<Result<AppendGrant>> grant;
  std::function<void()> begin = [&] { grant.emplace(s_.resumable->beginAppend(id, *offset, now)); };
  co_await steps_.resumableCall(std::move(begin));
  if (!*grant) {
    closeIfBodyUnread(ex);
    co_await answerText(ex, 503, "Service temporarily unavailable. Please try again.");
    co_return;
  }
  switch ((*grant)->state) {
    case AppendGrant::State::Granted: break;
    case AppendGrant::State::NotFound:
      closeIfBodyUnread(ex);
      co_await answerText(ex, 404, kUploadNotFound);
      co_return;
    case AppendGrant::State::Busy:
      closeIfBodyUnread(ex);
      co_await answerText(ex, 423, kUploadLocked);
      co_return;
    case AppendGrant::State::OffsetMismatch: {
      http::TextAnswer refusal = tusText(409, "Upload-Offset does not match the upload's offset.");
      refusal.head.set("Upload-Offset", std::to_string((*grant)->upload.offset));
      closeIfBodyUnread(ex);
      co_await ex.respond(refusal);
      co_return;
    }
  }
  co_await append(ex, (*grant)->upload, ip, false);
}

awaitable<void> TusEndpoint::append(http::Exchange& ex, ResumableUpload upload, const std::string& ip,
                                    bool creation) {
  // Ends the right to append however this request ends; the completion takes the upload out instead.
  struct Release {
    ResumableStore& store;
    const std::string& id;
    bool held = true;
    ~Release() {
      if (held) store.endAppend(id);
    }
  } release{*s_.resumable, upload.id};
  auto fail = [&](int status, std::string_view text) -> awaitable<void> {
    closeIfBodyUnread(ex);
    co_await answerText(ex, status, text);
  };

  const fs::path partial = s_.paths.uploads / partialFileName(upload.id);
  IncomingFile file;
  if (auto resumed = file.resume(partial, upload.offset); !resumed) {
    s_.log.logf("UPLOAD-ERR", "Could not open resumable upload %s: %s", maskToken(upload.id).c_str(),
                maskUploadId(resumed.error().message(), upload.id).c_str());
    if (resumed.error().code != std::errc::no_such_file_or_directory) {
      co_await fail(500, "Server error saving file.");
      co_return;
    }
    // The bytes on record are gone: the upload cannot be finished, and its sender starts anew.
    release.held = false;
    std::function<void()> forget = [&] {
      s_.resumable->remove(upload.id);
      std::error_code ec;
      fs::remove(partial, ec);
    };
    co_await runBlocking(s_, std::move(forget));
    co_await fail(404, kUploadNotFound);
    co_return;
  }
  // As the form upload reads its body: pieces the connection lends, written as they come, and while the
  // sender stands still the upload keeps only its file. The exchange's deadlines and progress floor apply.
  ex.limitBody(upload.length - upload.offset);
  Error writeError;
  bool writeFailed = false, tooLarge = false, broken = false;
  ex.onBodyWait([&] {
    if (writeFailed) return;
    Result<void> released = s_.resumable->stillHolds(upload.id);
    if (released) released = file.release();
    if (!released) {
      writeFailed = true;
      writeError = std::move(released).error();
    }
  });
  while (!writeFailed) {
    const http::BodyPiece piece = co_await ex.readBodyPiece();
    if (!piece.bytes.empty()) {
      // A right that ran out (servers sharing the upload) may be another request's by now: not one byte more.
      Result<void> written = s_.resumable->stillHolds(upload.id);
      if (written) written = file.write(piece.bytes);
      if (!written) {
        writeFailed = true;
        writeError = std::move(written).error();
      }
    }
    if (piece.error) {
      (piece.error == http::BodyErrc::TooLarge ? tooLarge : broken) = true;
      break;
    }
    if (piece.bytes.empty()) break;
  }
  ex.onBodyWait(nullptr);
  if (writeFailed) {
    // The offset stays where it was; the next append cuts the file back to it.
    s_.log.logf("UPLOAD-ERR", "Error writing file %s: %s", partialFileName(maskToken(upload.id)).c_str(),
                maskUploadId(writeError.message(), upload.id).c_str());
    co_await fail(500, "Error saving file.");
    co_return;
  }

  // Whatever arrived, whether the body ended or broke off, is made durable, and only then recorded: the offset
  // on record never runs ahead of the bytes on disk. The append that makes the upload whole records its offset
  // too: a store that servers share knows by it that the record of the transfer is this upload's own, and an
  // upload ended meanwhile (the console's delete-all) fails the record instead of being completed behind its back.
  const std::uint64_t received = static_cast<std::uint64_t>(file.bytes());
  const auto now = s_.clock.wallNow();
  const bool completes = upload.offset + received == upload.length && !tooLarge;
  Result<void> synced, recorded;
  std::function<void()> persist = [&] {
    // A holder whose right lapsed (another server took the upload over) writes and records nothing more.
    synced = s_.resumable->stillHolds(upload.id);
    if (synced) synced = file.sync();
    if (synced && received > 0) recorded = s_.resumable->recordOffset(upload.id, upload.offset + received, now);
  };
  co_await runBlocking(s_, std::move(persist));
  if (synced && !recorded && recorded.error().code == std::errc::no_such_file_or_directory) {
    release.held = false;
    s_.log.logf("UPLOAD-ERR", "Resumable upload %s ended while its bytes arrived", maskToken(upload.id).c_str());
    co_await fail(404, kUploadNotFound);
    co_return;
  }
  if (!synced || !recorded) {
    const Error& why = !synced ? synced.error() : recorded.error();
    s_.log.logf("UPLOAD-ERR", "Could not record resumable upload %s at %s: %s", maskToken(upload.id).c_str(),
                formatBytes(static_cast<std::int64_t>(upload.offset + received)).c_str(),
                maskUploadId(why.message(), upload.id).c_str());
    const std::string_view text = !synced ? "Error saving file." : "Server error saving file.";
    co_await fail(500, text);
    co_return;
  }
  if (received > 0) {
    upload.offset += received;
    upload.lastByte = now;
  }
  if (completes) {
    release.held = false;
    co_await complete(ex, upload, file, ip, creation);
    co_return;
  }
  if (tooLarge) {
    co_await fail(413, "Upload rejected: The body runs past the upload's length.");
    co_return;
  }
  if (broken) co_return;  // nobody is left to answer
  http::Response head = progressHead(creation ? 201 : 204, upload);
  if (creation) head.set("Location", std::string(kTusPath) + "/" + upload.id);
  co_await ex.respond(head, {});
}

awaitable<void> TusEndpoint::complete(http::Exchange& ex, const ResumableUpload& upload, IncomingFile& file,
                                      const std::string& ip, bool creation) {
  const std::string storedName = steps_.makeStoredName();
  Error fileError;
  const fs::path target = s_.paths.uploads / storedName;
  const auto finalized = co_await steps_.finalizePayload(file, target, fileError);
  if (finalized != UploadFacts::Finalize::Done) {
    // The upload stays on record at its last acknowledged offset: the sender sends the rest again.
    s_.resumable->endAppend(upload.id);
    const bool syncFailed = finalized == UploadFacts::Finalize::SyncFailed;
    s_.log.logf("UPLOAD-ERR", syncFailed ? "Error writing file %s: %s" : "Could not create target file %s: %s",
                storedName.c_str(), maskUploadId(fileError.message(), upload.id).c_str());
    const std::string_view text = syncFailed ? "Error saving file." : "Server error saving file.";
    co_await answerText(ex, 500, text);
    co_return;
  }
  const auto now = s_.clock.wallNow();
  const FileEntry entry{storedName, now, static_cast<std::int64_t>(upload.length), upload.remoteIP};
  UploadSteps::Recording recorded = co_await steps_.recordPayload(upload.token, entry);
  // The partial file is gone either way: it became the payload, recorded or removed.
  std::function<void()> forget = [&] { s_.resumable->remove(upload.id); };
  co_await runBlocking(s_, std::move(forget));
  switch (recorded.record) {
    case UploadFacts::Record::Recorded: {
      steps_.logStored(storedName, static_cast<std::int64_t>(upload.length), now - upload.created, upload.token, ip);
      metrics::process().countStoredUpload(upload.length, now - upload.created);
      http::Response head = tusHead(creation ? 201 : 204);
      head.set("Upload-Offset", std::to_string(upload.offset));
      if (creation) head.set("Location", std::string(kTusPath) + "/" + upload.id);
      co_await ex.respond(head, {});
      co_return;
    }
    case UploadFacts::Record::Held:
      steps_.logConflict(upload.token, recorded.holder);
      metrics::process().uploads.add(metrics::UploadResult::Conflict);
      co_await answerText(ex, 409, "Upload failed. Please try again.");
      co_return;
    case UploadFacts::Record::NotSaved:
      s_.log.logf("UPLOAD-ERR", "Could not record %s (Token: %s): %s", storedName.c_str(),
                  maskToken(upload.token).c_str(), recorded.notSavedWhy.c_str());
      co_await answerText(ex, 500, "Server error saving file.");
      co_return;
    case UploadFacts::Record::Unavailable:
    case UploadFacts::Record::NotRun:
      co_await answerText(ex, 503, "Service temporarily unavailable. Please try again.");
      co_return;
  }
}

}  // namespace qs::transfer
