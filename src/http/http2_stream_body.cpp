// The request body's side of an HTTP/2 stream: DATA frames into the handler's room or the inbox, the handler's
// reads, and the flow-control credit the handler's reads give back to the client.
#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <cstring>

#include "http/http2_connection.h"
#include "http/http2_stream.h"

namespace qs::http {

using asio::awaitable;

namespace {
// Body bytes taken from the front of the inbox are cut off once this many have gathered.
constexpr std::size_t kInboxCompactBytes = 64 * 1024;
}  // namespace

void Http2Stream::received(const std::uint8_t* data, std::size_t length) {
  deadlines_.progressed(length);
  if (started_ || failure_ || !conn_.live()) {
    // Nobody reads it any more: the connection's window gets it back at once, the stream's never.
    if (conn_.live()) nghttp2_session_consume_connection(conn_.session(), length);
    return;
  }
  std::size_t take = 0;
  if (waitGot_ < waitRoom_.size()) {
    take = std::min(length, waitRoom_.size() - waitGot_);
    std::memcpy(waitRoom_.data() + waitGot_, data, take);
    waitGot_ += take;
  }
  if (take < length) inbox_.insert(inbox_.end(), data + take, data + length);
  wake();
}

std::error_code Http2Stream::beforeRead() {
  creditTaken();
  if (tooLarge_) return BodyErrc::TooLarge;
  if (limit_ && declared_ && *declared_ > *limit_) {
    tooLarge_ = true;
    return BodyErrc::TooLarge;
  }
  if (expectContinue_ && !continueSent_ && !started_ && !remoteDone_ && !failure_ && conn_.live()) {
    continueSent_ = true;
    const char* status = ":status";
    const char* code = "100";
    nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(status)),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(code)), 7, 3, NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(conn_.session(), NGHTTP2_FLAG_NONE, id_, nullptr, &nv, 1, nullptr);
    conn_.kick();
  }
  return {};
}

awaitable<ReadResult> Http2Stream::readBody(std::span<char> out) {
  recycleInbox();
  if (out.empty() && !tooLarge_) co_return ReadResult{};
  if (const std::error_code e = beforeRead()) co_return ReadResult{0, e};
  for (;;) {
    if (inboxFrom_ < inbox_.size()) {
      const std::size_t n = std::min(out.size(), inbox_.size() - inboxFrom_);
      std::memcpy(out.data(), inbox_.data() + inboxFrom_, n);
      inboxFrom_ += n;
      if (!recycleInbox() && inboxFrom_ >= kInboxCompactBytes) {
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(inboxFrom_));
        inboxFrom_ = 0;
      }
      co_return took(n);
    }
    if (remoteDone_) co_return ReadResult{};
    if (failure_) co_return ReadResult{0, bodyFailure()};
    waitRoom_ = out;
    waitGot_ = 0;
    {
      const ProgressWatch watch(deadlines_, conn_.server.progress(), &longWait_);
      co_await wake_.wait();
    }
    const std::size_t got = waitGot_;
    waitRoom_ = {};
    waitGot_ = 0;
    if (got > 0) co_return took(got);
  }
}

awaitable<BodyPiece> Http2Stream::readBodyPiece() {
  recycleInbox();  // the piece handed out last is done with
  if (const std::error_code e = beforeRead()) co_return BodyPiece{{}, e};
  for (;;) {
    if (inboxFrom_ < inbox_.size()) {
      const std::span<const char> piece(inbox_.data() + inboxFrom_, inbox_.size() - inboxFrom_);
      // Counted as read now; the bytes stay where they are until the next read.
      inboxFrom_ = inbox_.size();
      const ReadResult r = took(piece.size());
      if (r.error) co_return BodyPiece{{}, r.error};
      co_return BodyPiece{piece, {}};
    }
    if (remoteDone_) co_return BodyPiece{};
    if (failure_) co_return BodyPiece{{}, bodyFailure()};
    // With no room of the handler's to fill, what arrives meanwhile goes to the inbox.
    {
      const ProgressWatch watch(deadlines_, conn_.server.progress(), &longWait_);
      co_await wake_.wait();
    }
  }
}

// A wait on the client that lasts: the inbox, empty while the handler waits, gives back its storage, and so
// does the handler.
void Http2Stream::waitLasts() {
  if (recycleInbox()) inbox_.shrink_to_fit();
  if (bodyWait_) bodyWait_();
}

// An inbox read to its end starts again from the front, keeping its storage; true when it was.
bool Http2Stream::recycleInbox() {
  if (inboxFrom_ != inbox_.size()) return false;
  inbox_.clear();
  inboxFrom_ = 0;
  return true;
}

ReadResult Http2Stream::took(std::size_t n) {
  uncredited_ += n;
  bodyBytes_ += n;
  if (limit_ && bodyBytes_ > *limit_) {
    tooLarge_ = true;
    return ReadResult{0, BodyErrc::TooLarge};
  }
  return ReadResult{n, {}};
}

std::error_code Http2Stream::bodyFailure() const {
  if (failure_ == std::error_code(boost::system::error_code(boost::beast::error::timeout))) return failure_;
  return BodyErrc::Incomplete;
}

// The handler has dealt with what it took before: the client may send that much more.
void Http2Stream::creditTaken() {
  if (uncredited_ == 0) return;
  if (conn_.live()) {
    nghttp2_session_consume(conn_.session(), id_, uncredited_);
    conn_.kick();
  }
  uncredited_ = 0;
}

void Http2Stream::dropInbox() {
  const std::size_t unread = inbox_.size() - inboxFrom_;
  if (unread > 0 && conn_.live()) {
    nghttp2_session_consume_connection(conn_.session(), unread);
    conn_.kick();
  }
  inbox_.clear();
  inbox_.shrink_to_fit();
  inboxFrom_ = 0;
}

}  // namespace qs::http
