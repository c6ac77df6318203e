#include "transfer/upload_decision.h"

#include <cassert>

#include "transfer/endpoints.h"

namespace qs::transfer {
namespace {

using F = UploadFacts;
using S = UploadStep;

// The refusals that follow the form, in their order; nothing when none applies.
std::optional<UploadStep> refusalAfterForm(const UploadFacts& f) {
  assert(f.token);
  if (f.token->empty()) return S::NoToken;
  if (!isValidToken(*f.token)) return S::InvalidToken;
  switch (f.conflict) {
    case F::Conflict::NotRun: return S::CheckConflict;
    case F::Conflict::Unavailable: return S::Unavailable;
    case F::Conflict::Held: return S::Conflict;
    case F::Conflict::Free: break;
  }
  switch (f.payload) {
    case F::Payload::NotBegun: return S::NoPayload;
    case F::Payload::LowSpace: return S::StorageFull;
    case F::Payload::NotCreated: return S::CannotCreate;
    case F::Payload::WriteFailed: return S::WriteFailed;
    case F::Payload::Storing: break;
  }
  return std::nullopt;
}

}  // namespace

UploadDecision decideUpload(const UploadFacts& f) {
  if (f.method == F::Method::Probe) return {S::Ready};
  if (f.method == F::Method::Other) return {S::MethodNotAllowed};
  if (!f.rateAllowed) return {S::CheckRate};
  if (!*f.rateAllowed) return {S::RateLimited};

  const bool early = f.body != F::Body::Ended;
  if (!f.formType) return {S::MalformedForm, early};
  switch (f.body) {
    case F::Body::Reading: {
      // Certain before the body ends only when the token was fixed as myFile began; once the closing boundary
      // is in, the rest is read to its end and the answer waits for it.
      if (!f.tokenAtPayload || f.formComplete) return {S::ReadBody};
      const auto refusal = refusalAfterForm(f);
      return {refusal.value_or(S::ReadBody), refusal.has_value()};
    }
    case F::Body::TooLarge: return {S::TooLarge, true};
    case F::Body::Malformed: return {S::MalformedForm, true};
    case F::Body::Ended: break;
  }

  if (const auto refusal = refusalAfterForm(f)) return {*refusal};
  switch (f.finalize) {
    case F::Finalize::NotRun: return {S::Finalize};
    case F::Finalize::SyncFailed: return {S::WriteFailed};
    case F::Finalize::MoveFailed: return {S::CannotCreate};
    case F::Finalize::Done: break;
  }
  switch (f.record) {
    case F::Record::NotRun: return {S::Record};
    case F::Record::Unavailable: return {S::Unavailable};
    case F::Record::NotSaved: return {S::NotRecorded};
    case F::Record::Held: return {S::Conflict};
    case F::Record::Recorded: break;
  }
  return {S::Stored};
}

UploadAnswer answerFor(UploadStep step) {
  switch (step) {
    case S::Ready: return {200, "quillSparrow Server Ready (OK)"};
    case S::Stored: return {200, "Upload successful!\n"};
    case S::MethodNotAllowed: return {405, "Method not allowed. Only POST is accepted."};
    case S::RateLimited: return {429, ""};
    case S::MalformedForm: return {400, "Error processing request."};
    case S::TooLarge: return {413, "Upload rejected: File exceeds the 32 GB limit."};
    case S::NoToken: return {400, "No token provided."};
    case S::InvalidToken: return {400, "Invalid token."};
    case S::Unavailable: return {503, "Service temporarily unavailable. Please try again."};
    case S::Conflict: return {409, "Upload failed. Please try again."};
    case S::NoPayload: return {400, "Error reading uploaded file."};
    case S::StorageFull: return {507, "Upload rejected: Server storage is full."};
    case S::CannotCreate:
    case S::NotRecorded: return {500, "Server error saving file."};
    case S::WriteFailed: return {500, "Error saving file."};
    case S::CheckRate:
    case S::ReadBody:
    case S::CheckConflict:
    case S::Finalize:
    case S::Record: break;
  }
  assert(false && "not an answer");
  return {500, ""};
}

}  // namespace qs::transfer
