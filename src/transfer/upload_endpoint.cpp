#include "transfer/endpoints.h"

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "core/unicode_text.h"
#include "http/address.h"
#include "http/forwarded.h"
#include "http/server.h"
#include "protection/protection.h"
#include "storage/storage.h"
#include "transfer/incoming_file.h"
#include "transfer/multipart.h"
#include "transfer/upload_decision.h"
#include "transfer/upload_steps.h"
#include "transfer_db/stored_file.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {
namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

http::Response plainText() {
  http::Response head;
  head.set("Content-Type", "text/plain; charset=utf-8");
  return head;
}

}  // namespace

std::string TransferEndpoints::makeStoredName() const { return UploadSteps(s_).makeStoredName(); }

awaitable<void> TransferEndpoints::uploadHandler(http::Exchange& ex) {
  using Facts = UploadFacts;
  using Step = UploadStep;
  const auto& req = ex.request();
  const auto start = s_.clock.monotonicNow();
  const std::string ip = getClientIP(req, s_.trustedProxies);
  UploadSteps steps(s_);

  // What arrived and what each check found (decided on by decideUpload), and the particulars its log lines name.
  Facts facts;
  facts.method = req.method == "GET" || req.method == "HEAD" ? Facts::Method::Probe
                 : req.method == "POST"                       ? Facts::Method::Post
                                                              : Facts::Method::Other;
  std::string rateMessage;  // the limiter's refusal
  Error formError;          // why the body is not a form
  Error fileError;          // why the payload's file could not be created, written, synced or moved
  FileEntry holder;         // the live transfer that holds the token
  std::string notRecordedWhy;
  std::string storedName;
  fs::path targetPath;
  std::chrono::steady_clock::duration elapsed{};  // from the request's start until the payload was on disk

  const std::string* contentType = req.header("Content-Type");
  const auto boundary = boundaryFromContentType(contentType ? *contentType : std::string());
  facts.formType = boundary.has_value();
  if (!boundary) formError = boundary.error();

  // The form: myFile streams to disk; other file parts are dropped; plain fields stay in memory within the
  // form's budget. The refusals that follow the form in the answer order are all known once myFile begins with
  // the token already fixed (by the query, or by fields before the payload): they are answered then, so that a
  // client is not left to send a body that would only be dropped. Otherwise a refusal found while the body
  // arrives is only noted: the rest of the body is read and dropped, and the answer follows the fixed order
  // once the whole request is known.
  IncomingFile incoming;
  std::map<std::string, std::vector<std::string>> values;
  std::uint64_t valueBytes = 0;
  enum class Target { File, Value, Discard } target = Target::Discard;
  std::string* value = nullptr;  // the field value being read, when target is Value

  // The token: the trimmed `token`, else the trimmed `passphrase`; a query parameter wins over the form's
  // fields of its name, of which the first counts. Empty when neither gives one. Before the body has ended,
  // nothing as long as a field still to come could decide it.
  auto formToken = [&](bool bodyEnded) -> std::optional<std::string> {
    auto field = [&](const std::string& name) -> std::optional<std::string> {
      if (auto q = req.queryParam(name)) return q;
      const auto it = values.find(name);
      if (it != values.end() && !it->second.empty()) return it->second.front();
      if (bodyEnded) return std::string();
      return std::nullopt;
    };
    const auto token = field("token");
    if (!token) return std::nullopt;
    if (const std::string_view trimmed = trimUnicodeSpace(*token); !trimmed.empty()) return std::string(trimmed);
    const auto passphrase = field("passphrase");
    if (!passphrase) return std::nullopt;
    return std::string(trimUnicodeSpace(*passphrase));
  };
  auto writeFailed = [&](Error why) {
    facts.payload = Facts::Payload::WriteFailed;
    fileError = std::move(why);
    incoming.discard();
    target = Target::Discard;
  };

  MultipartParser::Sink sink;
  sink.onPartBegin = [&](const PartInfo& part) -> Result<void> {
    const bool isFile = part.filename && !part.filename->empty();
    if (isFile && part.name == "myFile" && facts.payload == Facts::Payload::NotBegun) {
      facts.token = formToken(false);
      facts.tokenAtPayload = facts.token.has_value();
      storedName = makeStoredName();
      targetPath = s_.paths.uploads / storedName;
      target = Target::Discard;
      // The floor is measured before the payload takes any of the space it is measured against.
      if (const auto usage = s_.probe.getDiskUsage(s_.paths.uploads); usage && usage->available < kUploadFloorBytes) {
        facts.payload = Facts::Payload::LowSpace;
        facts.available = usage->available;
      } else if (auto opened = incoming.open(s_.paths.uploads, s_.random, s_.nodeId); !opened) {
        facts.payload = Facts::Payload::NotCreated;
        fileError = std::move(opened).error();
      } else {
        facts.payload = Facts::Payload::Storing;
        target = Target::File;
      }
    } else if (!isFile) {
      target = Target::Value;
      value = &values[part.name].emplace_back();
    } else {
      target = Target::Discard;
    }
    return {};
  };
  sink.onPartData = [&](std::span<const char> data) -> Result<void> {
    if (target == Target::File) {
      if (auto written = incoming.write(data); !written) writeFailed(std::move(written).error());
    } else if (target == Target::Value) {
      valueBytes += data.size();
      if (valueBytes > kFormMemoryBytes) return Error{MultipartErrc::TooLarge};
      value->append(data.data(), data.size());
    }
    return {};
  };
  sink.onPartEnd = [&]() -> Result<void> {
    target = Target::Discard;
    return {};
  };
  std::optional<MultipartParser> parser;
  if (boundary) parser.emplace(*boundary, std::move(sink));

  // The body comes in pieces the connection lends, each fed to the parser before the next read; while the sender
  // stands still, the upload keeps only the parser's state and its file.
  ex.onBodyWait([&] {
    if (target != Target::File) return;
    if (auto released = incoming.release(); !released) writeFailed(std::move(released).error());
  });
  auto bodyStops = [&](Facts::Body how) {
    ex.onBodyWait(nullptr);
    facts.body = how;
    if (how == Facts::Body::Ended && !facts.token) facts.token = formToken(true);
  };

  UploadDecision decision = decideUpload(facts);
  for (;; decision = decideUpload(facts)) {
    if (decision.step == Step::CheckRate) {
      const auto limit = s_.protection.rateLimiter.checkRateLimit(ip);
      facts.rateAllowed = limit.allowed;
      if (!limit.allowed) {
        rateMessage = limit.message;
        continue;
      }
      s_.log.logf("UPLOAD", "New request from %s", ip.c_str());
      ex.limitBody(s_.maxBodyBytes);
    } else if (decision.step == Step::ReadBody) {
      const http::BodyPiece piece = co_await ex.readBodyPiece();
      if (!piece.bytes.empty()) {
        if (auto fed = parser->feed(piece.bytes); !fed) {
          formError = std::move(fed).error();
          bodyStops(Facts::Body::Malformed);
          continue;
        }
      }
      if (piece.error) {
        formError = Error{piece.error};
        bodyStops(piece.error == http::BodyErrc::TooLarge ? Facts::Body::TooLarge : Facts::Body::Malformed);
      } else if (piece.bytes.empty()) {
        auto finished = parser->finish();
        if (!finished) formError = std::move(finished).error();
        bodyStops(finished ? Facts::Body::Ended : Facts::Body::Malformed);
      } else {
        facts.formComplete = parser->complete();
      }
    } else if (decision.step == Step::CheckConflict) {
      facts.conflict = co_await steps.checkTokenConflict(*facts.token, holder);
    } else if (decision.step == Step::Finalize) {
      facts.finalize = co_await steps.finalizePayload(incoming, targetPath, fileError);
    } else if (decision.step == Step::Record) {
      elapsed = s_.clock.monotonicNow() - start;
      const FileEntry entry{storedName, s_.clock.wallNow(), incoming.bytes(), ip};
      UploadSteps::Recording recorded = co_await steps.recordUnreserved(*facts.token, entry);
      facts.record = recorded.record;
      holder = std::move(recorded.holder);
      notRecordedWhy = std::move(recorded.notSavedWhy);
    } else {
      break;
    }
  }
  ex.onBodyWait(nullptr);

  // The answer, with its log line. Every refusal leaves neither a file nor an entry.
  const std::string masked = facts.token ? maskToken(*facts.token) : std::string();
  switch (decision.step) {
    case Step::Ready:
    case Step::Stored: {
      if (decision.step == Step::Stored) steps.logStored(storedName, incoming.bytes(), elapsed, *facts.token, ip);
      co_await ex.respond(plainText(), answerFor(decision.step).text);
      co_return;
    }
    case Step::RateLimited: {
      s_.log.logf("RATE-LIMIT", "Upload from %s rejected: %s", ip.c_str(), rateMessage.c_str());
      const http::TextAnswer refusal = http::textError(429, rateMessage);
      co_await ex.respond(refusal);
      co_return;
    }
    case Step::MethodNotAllowed:
      s_.log.logf("UPLOAD-ERR", "Invalid method %s from %s (only POST accepted)", req.method.c_str(), ip.c_str());
      break;
    case Step::MalformedForm:
      s_.log.logf("UPLOAD-ERR", "Error parsing multipart form: %s", formError.message().c_str());
      break;
    case Step::TooLarge:
      s_.log.logf("UPLOAD-ERR", "Upload from %s rejected: File exceeds the 32 GB limit", ip.c_str());
      break;
    case Step::NoToken:
      s_.log.logf("UPLOAD-ERR", "Request from %s rejected: No token provided", ip.c_str());
      break;
    case Step::InvalidToken:
      s_.log.logf("UPLOAD-ERR", "Request from %s rejected: Invalid token", ip.c_str());
      break;
    case Step::Unavailable:  // the store logs an outage once and its end once; each refusal on top would flood it
      break;
    case Step::Conflict:
      steps.logConflict(*facts.token, holder);
      break;
    case Step::NoPayload:
      s_.log.log("UPLOAD-ERR", "Error reading form file 'myFile': http: no such file");
      break;
    case Step::StorageFull:
      s_.log.logf("STORAGE-CRITICAL", "Upload from %s rejected: Disk space running low! Only %s available.",
                  ip.c_str(), formatBytes(static_cast<std::int64_t>(facts.available)).c_str());
      break;
    case Step::CannotCreate:
      s_.log.logf("UPLOAD-ERR", "Could not create target file %s: %s", targetPath.lexically_normal().c_str(),
                  fileError.message().c_str());
      break;
    case Step::WriteFailed:
      s_.log.logf("UPLOAD-ERR", "Error writing file %s: %s", storedName.c_str(), fileError.message().c_str());
      break;
    case Step::NotRecorded:
      s_.log.logf("UPLOAD-ERR", "Could not record %s (Token: %s): %s", storedName.c_str(), masked.c_str(),
                  notRecordedWhy.c_str());
      break;
    case Step::CheckRate:
    case Step::ReadBody:
    case Step::CheckConflict:
    case Step::Finalize:
    case Step::Record:
      break;  // not answers: the loop above ran them
  }
  // An answer before the body's end leaves the rest unread (lingering, so that the client still reads it).
  incoming.discard();
  if (decision.closeAfter) ex.closeAfterResponse();
  const UploadAnswer answer = answerFor(decision.step);
  const http::TextAnswer refusal = http::textError(answer.status, answer.text);
  co_await ex.respond(refusal);
}

}  // namespace qs::transfer
