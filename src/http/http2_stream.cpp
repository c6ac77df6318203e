#include "http/http2_stream.h"

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <cctype>
#include <charconv>

#include "http/http2_connection.h"
#include "http/thread_spares.h"

namespace qs::http {

namespace {

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::error_code timeoutError() { return boost::system::error_code(boost::beast::error::timeout); }

void releaseStreamBlock(void* block) { ::operator delete(block); }
using SpareStreams = ThreadSpares<16, releaseStreamBlock>;

}  // namespace

const char* errorCategoryName(StreamErrc) { return "http2.stream"; }

std::string_view errorMessage(StreamErrc e) {
  switch (e) {
    case StreamErrc::Reset: return "stream reset";
    case StreamErrc::ConnectionLost: return "connection lost";
  }
  return "stream error";
}

Http2Stream::Http2Stream(Http2Connection& connection, std::int32_t id)
    : conn_(connection), id_(id), wake_(connection.executor()) {
  request_.remoteAddress = connection.remote;
  request_.peerHost = connection.host;
  request_.secure = true;
  request_.http2 = true;
}

Http2Stream::~Http2Stream() = default;

void* Http2Stream::operator new(std::size_t size) {
  // The class is final: every block has its size.
  if (void* block = SpareStreams::take()) return block;
  return ::operator new(size);
}

void Http2Stream::operator delete(void* block) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  // A stream used after its end is then still caught.
  releaseStreamBlock(block);
#else
  if (!SpareStreams::keep(block)) releaseStreamBlock(block);
#endif
}

void Http2Stream::addField(std::string_view name, std::string_view value) {
  if (name.starts_with(':')) {
    if (name == ":method") request_.method.assign(value);
    else if (name == ":path") request_.target.assign(value);
    else if (name == ":authority") authority_.assign(value);
    return;
  }
  // A usual request's fields without a reallocation on the way.
  if (request_.headers.empty()) request_.headers.reserve(8);
  request_.headers.push_back(Header{std::string(name), std::string(value)});
}

void Http2Stream::dropFields() {
  request_.headers.clear();
  request_.headers.shrink_to_fit();
  request_.target.clear();
  authority_.clear();
}

void Http2Stream::headComplete(steady::time_point now) {
  const std::string_view target = request_.target;
  const auto q = target.find('?');
  request_.path.assign(target.substr(0, q));
  if (q != std::string_view::npos) request_.rawQuery.assign(target.substr(q + 1));
  // The authority is the request's Host.
  if (!authority_.empty()) {
    std::erase_if(request_.headers, [](const Header& h) { return h.name == "host"; });
    request_.headers.insert(request_.headers.begin(), Header{"host", authority_});
  }
  headOnly_ = request_.method == "HEAD";
  if (const std::string* expect = request_.header("expect")) expectContinue_ = sameText(*expect, "100-continue");
  if (const std::string* length = request_.header("content-length")) {
    std::uint64_t n = 0;
    const auto [end, err] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (err == std::errc{} && end == length->data() + length->size()) declared_ = n;
  }
  const ServerOptions& opts = conn_.server.opts;
  deadlines_.requestBy(now + opts.readTimeout);
  deadlines_.onExpire = [this] { expire(); };
}

void Http2Stream::refuseHead() {
  started_ = true;
  dropInbox();
  deadlines_.responseBy(coarseNow() + conn_.server.opts.writeTimeout);
  deadlines_.onExpire = [this] { expire(); };
  TextAnswer answer;
  answer.head.status = 431;
  answer.head.set("Content-Type", "text/plain; charset=utf-8");
  memoryBody_ = "431 Request Header Fields Too Large";  // a literal: lives as long as the program
  source_ = Source::Memory;
  submit(answer.head, memoryBody_.size(), true);
}

void Http2Stream::handlerFinished() {
  handlerRunning = false;
  bodyWait_ = nullptr;
  creditTaken();
  // An answer that cannot complete any more (none at all, or one cut short) ends the stream instead.
  const bool incomplete = !started_ || (source_ == Source::Streamed && remaining_ > 0);
  if (incomplete && !libraryClosed_ && !failure_) reset(NGHTTP2_INTERNAL_ERROR);
}

void Http2Stream::remoteEnded() {
  remoteDone_ = true;
  wake();
}

void Http2Stream::streamClosed() {
  libraryClosed_ = true;
  // An answer whose end is queued but not yet written keeps its response deadline: a client that stops reading
  // must not hold the handler, and with it the connection, for ever.
  if (!ended_ || delivered_) deadlines_.disarm();
  dropInbox();
  if (!ended_ && !failure_) failure_ = StreamErrc::Reset;
  wake();
}

void Http2Stream::connectionLost(bool timedOut) {
  libraryClosed_ = true;
  deadlines_.disarm();
  inbox_.clear();
  inbox_.shrink_to_fit();
  inboxFrom_ = 0;
  uncredited_ = 0;
  if (!delivered_ && !failure_) failure_ = timedOut ? timeoutError() : std::error_code(StreamErrc::ConnectionLost);
  wake();
}

void Http2Stream::answerEnding() { ended_ = true; }

void Http2Stream::answerEnded(std::uint64_t mark) {
  endMark_ = mark;
  // An answer given before the whole body came in: the client may stop sending.
  if (!remoteDone_ && !libraryClosed_) {
    nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_NO_ERROR);
    conn_.kick();
  }
  outputWritten(conn_.written());
}

void Http2Stream::wake() {
  if (wakeHeld_) return;
  if (conn_.holdWake()) {
    wakeHeld_ = true;
    return;
  }
  wake_.wake();
}

void Http2Stream::resumeHeld() {
  if (!std::exchange(wakeHeld_, false)) return;
  wake_.wakeHere();
}

void Http2Stream::outputWritten(std::uint64_t written) {
  if (ended_ && !delivered_ && written >= endMark_) {
    delivered_ = true;
    wake();
  }
}

void Http2Stream::abandon() {
  if (!failure_) failure_ = StreamErrc::Reset;
  if (!libraryClosed_) reset(NGHTTP2_INTERNAL_ERROR);
  wake();
}

void Http2Stream::reset(std::uint32_t code) {
  if (!conn_.live()) return;
  nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id_, code);
  conn_.kick();
}

// A deadline of the exchange passed: the stream ends, the handler learns of it as a timeout.
void Http2Stream::expire() {
  if (!failure_ && !delivered_) failure_ = timeoutError();
  if (!libraryClosed_) reset(NGHTTP2_CANCEL);
  wake();
}
}  // namespace qs::http
