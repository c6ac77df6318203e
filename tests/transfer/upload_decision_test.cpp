// The upload's answer as a decision over what arrived and what each check found: the order of precedence, the
// answers given while the body still arrives, and each answer's status and text.
#include "transfer/upload_decision.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qs::testing {
namespace {

using transfer::decideUpload;
using transfer::UploadFacts;
using transfer::UploadStep;
using F = UploadFacts;
using S = UploadStep;

// A request that passed every check: stored.
UploadFacts storedUpload() {
  UploadFacts f;
  f.method = F::Method::Post;
  f.rateAllowed = true;
  f.body = F::Body::Ended;
  f.formComplete = true;
  f.token = "token-0123456789";
  f.payload = F::Payload::Storing;
  f.conflict = F::Conflict::Free;
  f.finalize = F::Finalize::Done;
  f.record = F::Record::Recorded;
  return f;
}

struct Rung {
  const char* name;
  std::function<void(UploadFacts&)> apply;
  UploadStep step;
  bool closeAfter = false;
};

TEST(UploadDecision, AnswersComeInTheirOrderOfPrecedence) {
  // Highest first. Each rung is decided with its own fact and every fact of the rungs below it present, so it
  // must win over all of them.
  const std::vector<Rung> ladder = {
      {"GET or HEAD", [](F& f) { f.method = F::Method::Probe; }, S::Ready},
      {"another method", [](F& f) { f.method = F::Method::Other; }, S::MethodNotAllowed},
      {"rate not checked yet", [](F& f) { f.rateAllowed.reset(); }, S::CheckRate},
      {"rate limited or banned", [](F& f) { f.rateAllowed = false; }, S::RateLimited},
      {"Content-Type without a form", [](F& f) { f.formType = false; }, S::MalformedForm, true},
      {"body over the cap", [](F& f) { f.body = F::Body::TooLarge; }, S::TooLarge, true},
      {"body that is not a form", [](F& f) { f.body = F::Body::Malformed; }, S::MalformedForm, true},
      {"no token", [](F& f) { f.token = ""; }, S::NoToken},
      {"invalid token", [](F& f) { f.token = "abcdefgh\xFF"; }, S::InvalidToken},
      {"conflict not checked yet", [](F& f) { f.conflict = F::Conflict::NotRun; }, S::CheckConflict},
      {"store unavailable for the conflict check", [](F& f) { f.conflict = F::Conflict::Unavailable; },
       S::Unavailable},
      {"token held by a live transfer", [](F& f) { f.conflict = F::Conflict::Held; }, S::Conflict},
      {"no payload", [](F& f) { f.payload = F::Payload::NotBegun; }, S::NoPayload},
      {"disk under the floor", [](F& f) { f.payload = F::Payload::LowSpace; }, S::StorageFull},
      {"payload file not created", [](F& f) { f.payload = F::Payload::NotCreated; }, S::CannotCreate},
      {"payload write failed", [](F& f) { f.payload = F::Payload::WriteFailed; }, S::WriteFailed},
      {"payload not synced yet", [](F& f) { f.finalize = F::Finalize::NotRun; }, S::Finalize},
      {"fsync failed", [](F& f) { f.finalize = F::Finalize::SyncFailed; }, S::WriteFailed},
      {"rename failed", [](F& f) { f.finalize = F::Finalize::MoveFailed; }, S::CannotCreate},
      {"not recorded yet", [](F& f) { f.record = F::Record::NotRun; }, S::Record},
      {"store unavailable for the record", [](F& f) { f.record = F::Record::Unavailable; }, S::Unavailable},
      {"record not saved", [](F& f) { f.record = F::Record::NotSaved; }, S::NotRecorded},
      {"token taken meanwhile", [](F& f) { f.record = F::Record::Held; }, S::Conflict},
  };
  for (std::size_t rung = 0; rung < ladder.size(); ++rung) {
    SCOPED_TRACE(ladder[rung].name);
    UploadFacts f = storedUpload();
    for (std::size_t below = ladder.size(); below-- > rung;) ladder[below].apply(f);  // this rung's fact last
    const auto decision = decideUpload(f);
    EXPECT_EQ(decision.step, ladder[rung].step);
    EXPECT_EQ(decision.closeAfter, ladder[rung].closeAfter);
  }
  const auto stored = decideUpload(storedUpload());
  EXPECT_EQ(stored.step, S::Stored);
  EXPECT_FALSE(stored.closeAfter);
}

TEST(UploadDecision, WhileTheBodyArrivesOnlyRefusalsCertainAsThePayloadBeganAreAnswered) {
  struct Case {
    const char* name;
    std::function<void(UploadFacts&)> apply;
    UploadStep step;
    bool closeAfter;
  };
  // The body still arrives, the token was fixed as myFile began, the closing boundary is not in yet.
  auto arriving = [] {
    UploadFacts f = storedUpload();
    f.body = F::Body::Reading;
    f.formComplete = false;
    f.tokenAtPayload = true;
    f.finalize = F::Finalize::NotRun;
    f.record = F::Record::NotRun;
    return f;
  };
  const Case cases[] = {
      {"nothing to refuse", [](F&) {}, S::ReadBody, false},
      {"token not fixed as the payload began",
       [](F& f) {
         f.tokenAtPayload = false;
         f.token.reset();
         f.payload = F::Payload::LowSpace;
       },
       S::ReadBody, false},
      {"closing boundary already in", [](F& f) {
         f.formComplete = true;
         f.payload = F::Payload::LowSpace;
       },
       S::ReadBody, false},
      {"no token", [](F& f) { f.token = ""; }, S::NoToken, true},
      {"invalid token", [](F& f) { f.token = "abcdefgh\xFF"; }, S::InvalidToken, true},
      {"conflict not checked yet", [](F& f) { f.conflict = F::Conflict::NotRun; }, S::CheckConflict, true},
      {"store unavailable", [](F& f) { f.conflict = F::Conflict::Unavailable; }, S::Unavailable, true},
      {"token held", [](F& f) { f.conflict = F::Conflict::Held; }, S::Conflict, true},
      {"disk under the floor", [](F& f) { f.payload = F::Payload::LowSpace; }, S::StorageFull, true},
      {"payload file not created", [](F& f) { f.payload = F::Payload::NotCreated; }, S::CannotCreate, true},
      {"payload write failed", [](F& f) { f.payload = F::Payload::WriteFailed; }, S::WriteFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFacts f = arriving();
    c.apply(f);
    const auto decision = decideUpload(f);
    EXPECT_EQ(decision.step, c.step);
    if (c.step != S::ReadBody && c.step != S::CheckConflict) {
      EXPECT_EQ(decision.closeAfter, c.closeAfter);
    }
  }
}

TEST(UploadDecision, EachAnswerHasItsStatusAndText) {
  struct Case {
    UploadStep step;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {S::Ready, 200, "quillSparrow Server Ready (OK)"},
      {S::Stored, 200, "Upload successful!\n"},
      {S::MethodNotAllowed, 405, "Method not allowed. Only POST is accepted."},
      {S::RateLimited, 429, ""},
      {S::MalformedForm, 400, "Error processing request."},
      {S::TooLarge, 413, "Upload rejected: File exceeds the 32 GB limit."},
      {S::NoToken, 400, "No token provided."},
      {S::InvalidToken, 400, "Invalid token."},
      {S::Unavailable, 503, "Service temporarily unavailable. Please try again."},
      {S::Conflict, 409, "Upload failed. Please try again."},
      {S::NoPayload, 400, "Error reading uploaded file."},
      {S::StorageFull, 507, "Upload rejected: Server storage is full."},
      {S::CannotCreate, 500, "Server error saving file."},
      {S::WriteFailed, 500, "Error saving file."},
      {S::NotRecorded, 500, "Server error saving file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(transfer::answerFor(c.step).status, c.status);
    EXPECT_EQ(transfer::answerFor(c.step).text, c.text);
  }
}

}  // namespace
}  // namespace qs::testing
