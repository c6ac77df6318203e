// The answer's side of an HTTP/2 stream: the head submitted to the library, and the data provider that hands it
// the body from the handler's memory, its pieces or the file, deferred while there is none.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "http/date_header.h"
#include "http/delivery_wait.h"
#include "http/http2_connection.h"
#include "http/http2_stream.h"

namespace qs::http {

using asio::awaitable;

namespace {

// A download is read from its file in pieces of this size and handed to the library frame by frame.
constexpr std::size_t kFilePieceBytes = 64 * 1024;

// Fields HTTP/2 forbids in a message; the handlers never set them, but a client would treat one as malformed.
bool connectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

ssize_t readCallback(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                     nghttp2_data_source* source, void* connection) {
  try {
    return static_cast<Http2Stream*>(source->ptr)->readAnswer(buffer, length, flags);
  } catch (...) {
    auto& self = *static_cast<Http2Connection*>(connection);
    self.server.reportCaught("HTTP/2 answer failed for " + self.remote, std::current_exception());
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream alone
  }
}

}  // namespace

ssize_t Http2Stream::readAnswer(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
  if (source_ == Source::Memory) {
    const std::size_t n = std::min(length, memoryBody_.size() - memoryFrom_);
    std::memcpy(buffer, memoryBody_.data() + memoryFrom_, n);
    memoryFrom_ += n;
    if (memoryFrom_ == memoryBody_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    deadlines_.progressed(n);
    return static_cast<ssize_t>(n);
  }
  if (remaining_ == 0) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (fileFrom_ == fileTo_ && fileLeft_ > 0) {
    if (fileBuffer_.empty()) fileBuffer_.resize(kFilePieceBytes);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, kFilePieceBytes));
    ssize_t n;
    do n = ::pread(fileFd_, fileBuffer_.data(), want, static_cast<off_t>(fileAt_));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      fileError_ = n < 0 ? std::error_code(errno, std::system_category()) : std::error_code(BodyErrc::Incomplete);
      wake();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    fileAt_ += static_cast<std::uint64_t>(n);
    fileLeft_ -= static_cast<std::uint64_t>(n);
    fileFrom_ = 0;
    fileTo_ = static_cast<std::size_t>(n);
  }
  const char* from = nullptr;
  std::size_t available = 0;
  const bool fromFile = fileFrom_ < fileTo_;
  if (fromFile) {
    from = fileBuffer_.data() + fileFrom_;
    available = fileTo_ - fileFrom_;
  } else if (!piece_.empty()) {
    from = piece_.data();
    available = piece_.size();
  } else {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>({length, available, remaining_}));
  std::memcpy(buffer, from, n);
  remaining_ -= n;
  deadlines_.progressed(n);
  if (fromFile) {
    fileFrom_ += n;
    fileSent_ += n;
    if (fileFrom_ == fileTo_ && fileLeft_ == 0) wake();
  } else {
    piece_ = piece_.subspan(n);
    if (piece_.empty()) wake();
  }
  if (remaining_ == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

std::error_code Http2Stream::unusable() const {
  if (failure_) return failure_;
  if (!conn_.live()) return StreamErrc::ConnectionLost;
  if (started_) return std::make_error_code(std::errc::operation_not_permitted);
  return {};
}

bool Http2Stream::submit(const Response& head, std::uint64_t contentLength, bool withBody) {
  char status[8];
  const auto statusEnd = std::to_chars(status, status + sizeof status, head.status).ptr;
  char length[24];
  const auto lengthEnd = std::to_chars(length, length + sizeof length, contentLength).ptr;
  // Every name lowercased into one buffer, on the stack for any usual answer; sized first so that the views into
  // it stay valid. The library copies names and values.
  std::size_t namesSize = 0;
  for (const Header& h : head.headers) namesSize += h.name.size();
  constexpr std::size_t kStackNames = 512;
  constexpr std::size_t kStackFields = 24;
  char stackNames[kStackNames];
  std::unique_ptr<char[]> heapNames;
  char* names = stackNames;
  if (namesSize > kStackNames) {
    heapNames = std::make_unique_for_overwrite<char[]>(namesSize);
    names = heapNames.get();
  }
  nghttp2_nv stackFields[kStackFields];
  std::unique_ptr<nghttp2_nv[]> heapFields;
  nghttp2_nv* nva = stackFields;
  if (head.headers.size() + 3 > kStackFields) {
    heapFields = std::make_unique_for_overwrite<nghttp2_nv[]>(head.headers.size() + 3);
    nva = heapFields.get();
  }
  std::size_t count = 0;
  auto add = [nva, &count](std::string_view name, std::string_view value) {
    nva[count++] = nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  add(":status", std::string_view(status, static_cast<std::size_t>(statusEnd - status)));
  add("date", dateNow());
  std::size_t used = 0;
  for (const Header& h : head.headers) {
    char* const from = names + used;
    for (std::size_t i = 0; i < h.name.size(); ++i) {
      const char c = h.name[i];
      from[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    used += h.name.size();
    const std::string_view name(from, h.name.size());
    if (connectionSpecific(name) || name == "content-length" || name == "date") continue;
    add(name, h.value);
  }
  if (!statusCarriesNoLength(head.status))
    add("content-length", std::string_view(length, static_cast<std::size_t>(lengthEnd - length)));
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = readCallback;
  if (nghttp2_submit_response(conn_.session(), id_, nva, count, withBody ? &provider : nullptr) != 0) {
    failure_ = StreamErrc::Reset;
    return false;
  }
  conn_.kick();
  return true;
}

awaitable<std::error_code> Http2Stream::respond(const Response& head, std::string_view body) {
  if (auto e = unusable()) co_return e;
  started_ = true;
  dropInbox();
  deadlines_.responseBy(coarseNow() + conn_.server.opts.writeTimeout);
  memoryBody_ = headOnly_ ? std::string_view{} : body;
  source_ = Source::Memory;
  if (!submit(head, body.size(), !memoryBody_.empty())) {
    memoryBody_ = {};
    co_return failure_;
  }
  {
    const ProgressWatch watch(deadlines_, conn_.server.progress());
    while (!delivered_ && !failure_) co_await wake_.wait();
  }
  if (memoryFrom_ < memoryBody_.size() && !libraryClosed_) {
    // Failed with the body not all taken, and the library may still ask for the rest before the stream ends.
    ownedBody_.assign(memoryBody_);
    memoryBody_ = ownedBody_;
  }
  if (delivered_) co_return std::error_code{};
  co_return failure_;
}

awaitable<std::error_code> Http2Stream::startBody(const Response& head, std::uint64_t contentLength) {
  if (auto e = unusable()) co_return e;
  started_ = true;
  dropInbox();
  writeDeadline_ = coarseNow() + conn_.server.opts.writeTimeout;
  deadlines_.responseBy(writeDeadline_);
  source_ = Source::Streamed;
  remaining_ = headOnly_ ? 0 : contentLength;
  if (!submit(head, contentLength, remaining_ > 0)) co_return failure_;
  co_return std::error_code{};
}

awaitable<std::error_code> Http2Stream::writeBody(std::span<const char> data) {
  if (headOnly_) co_return std::error_code{};
  if (failure_) co_return failure_;
  deadlines_.responseBy(writeDeadline_);
  piece_ = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), remaining_)));
  resume();
  {
    const ProgressWatch watch(deadlines_, conn_.server.progress());
    while (!piece_.empty() && !failure_) co_await wake_.wait();
  }
  piece_ = {};
  if (failure_) co_return failure_;
  if (remaining_ == 0) co_return co_await answerOut();
  co_return std::error_code{};
}

awaitable<std::error_code> Http2Stream::sendFile(int fd, std::uint64_t offset, std::uint64_t count,
                                                 std::uint64_t& sent) {
  sent = 0;
  if (headOnly_) co_return std::error_code{};
  if (failure_) co_return failure_;
  deadlines_.responseBy(writeDeadline_);
  fileFd_ = fd;
  fileAt_ = offset;
  fileLeft_ = std::min(count, remaining_);
  fileSent_ = 0;
  fileFrom_ = fileTo_ = 0;
  fileError_ = {};
  resume();
  {
    const ProgressWatch watch(deadlines_, conn_.server.progress());
    while ((fileLeft_ > 0 || fileFrom_ < fileTo_) && !failure_ && !fileError_) co_await wake_.wait();
  }
  sent = fileSent_;
  fileFd_ = -1;
  fileLeft_ = 0;
  fileFrom_ = fileTo_ = 0;
  fileBuffer_.clear();
  fileBuffer_.shrink_to_fit();
  if (fileError_) co_return fileError_;
  if (failure_) co_return failure_;
  if (remaining_ == 0) co_return co_await answerOut();
  co_return std::error_code{};
}

awaitable<std::error_code> Http2Stream::awaitDelivered() {
  if (!delivered_) {
    if (failure_) co_return failure_;
    // Nothing to wait for while part of the answer has not even been handed over.
    if (!ended_ && (source_ == Source::None || (source_ == Source::Streamed && remaining_ > 0)))
      co_return std::make_error_code(std::errc::operation_not_permitted);
    if (auto e = co_await answerOut()) co_return e;
  }
  // The stream may be closed already, which lets its deadlines go: the wait has the answer's write deadline again.
  if (writeDeadline_ == steady::time_point::max()) writeDeadline_ = coarseNow() + conn_.server.opts.writeTimeout;
  deadlines_.responseBy(writeDeadline_);
  ++conn_.ackWaiters;
  const std::error_code result = co_await awaitAcknowledged(
      conn_.socket(), deadlines_, conn_.server.progress(),
      [this]() -> std::error_code {
        if (deadlines_.timedOut()) return boost::system::error_code(boost::beast::error::timeout);
        return {};
      },
      &ackNudge_);
  --conn_.ackWaiters;
  co_return result;
}

void Http2Stream::resume() {
  if (deferred_ && conn_.live() && !libraryClosed_) {
    deferred_ = false;
    nghttp2_session_resume_data(conn_.session(), id_);
  }
  conn_.kick();
}

// The answer is complete once its last frame has been written to the socket.
awaitable<std::error_code> Http2Stream::answerOut() {
  const ProgressWatch watch(deadlines_, conn_.server.progress());
  while (!delivered_ && !failure_) co_await wake_.wait();
  if (delivered_) co_return std::error_code{};
  co_return failure_;
}

}  // namespace qs::http
