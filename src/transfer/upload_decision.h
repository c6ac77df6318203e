#pragma once
// The upload's answer as one decision over what is known of the request: what arrived and the outcome of each
// check that has run. The handler learns one thing at a time, the step the decision names next, until the
// decision is an answer; the order of precedence lives here alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qs::transfer {

// What one upload request has shown so far. Each check's outcome stays NotRun until the decision asks for it,
// so a check with side effects (the rate limiter counts, the conflict check releases an expired holder) runs
// only where the order reaches it.
struct UploadFacts {
  enum class Method { Probe, Post, Other };  // Probe: GET or HEAD
  enum class Body { Reading, Ended, TooLarge, Malformed };  // how far the body got; Malformed: not a form
  // What became of myFile's file as the part began, and while it was written.
  enum class Payload { NotBegun, Storing, LowSpace, NotCreated, WriteFailed };
  enum class Conflict { NotRun, Unavailable, Held, Free };
  enum class Finalize { NotRun, SyncFailed, MoveFailed, Done };  // fsync, then the rename to its stored name
  enum class Record { NotRun, Unavailable, NotSaved, Held, Recorded };

  Method method = Method::Post;
  std::optional<bool> rateAllowed;  // empty: not checked yet
  bool formType = true;             // the Content-Type named a multipart form with a usable boundary
  Body body = Body::Reading;
  bool formComplete = false;        // the closing boundary is in
  // The token once fixed, trimmed and possibly empty or invalid: as myFile began when the fields before it
  // already decided it (tokenAtPayload), else once the body has ended.
  std::optional<std::string> token;
  bool tokenAtPayload = false;
  Payload payload = Payload::NotBegun;
  std::uint64_t available = 0;  // the free bytes measured as myFile began, when under the floor
  Conflict conflict = Conflict::NotRun;
  Finalize finalize = Finalize::NotRun;
  Record record = Record::NotRun;
};

enum class UploadStep {
  // What to learn next.
  CheckRate, ReadBody, CheckConflict, Finalize, Record,
  // The answer.
  Ready, MethodNotAllowed, RateLimited, MalformedForm, TooLarge, NoToken, InvalidToken, Unavailable, Conflict,
  NoPayload, StorageFull, CannotCreate, WriteFailed, NotRecorded, Stored,
};

struct UploadDecision {
  UploadStep step;
  // An answer given before the body was read to its end: the rest is left unread, so the connection cannot
  // carry another request and is closed after the answer.
  bool closeAfter = false;
};

// The next step for these facts. The answers, in order: a probe's "Ready"; 405; 429; 400 for a Content-Type
// that names no form; then once the body has ended, 413 and 400 for a body that is not a form; then 400 (no
// token, invalid token), the conflict check's 503 and 409, 400 (no payload), 507, 500 (not created), 500 (write
// failed); then the fsync's and rename's 500s; then the record's 503, 500 and 409; and 200. While the body
// arrives, the answers from the token on are given as soon as they are certain: when the token was fixed as
// myFile began and the closing boundary is not in yet. Pure.
UploadDecision decideUpload(const UploadFacts& facts);

// The status and text of an answer step (not of a step to learn): the whole body of the 200s, the message before
// its line feed of the plain-text errors. RateLimited answers the limiter's own text; its text here is empty.
struct UploadAnswer {
  int status;
  std::string_view text;
};
UploadAnswer answerFor(UploadStep step);

}  // namespace qs::transfer
