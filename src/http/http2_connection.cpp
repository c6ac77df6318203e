#include "http/http2_connection.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <vector>

#include "http/http2_memory.h"

namespace qs::http {

using asio::awaitable;

namespace {

constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Each stream may have this much of its body in flight, enough for one upload to fill a long link; the connection
// as a whole two streams' worth, which is all the unread body bytes a connection can ever hold.
constexpr std::int32_t kStreamWindow = 2 << 20;
constexpr std::int32_t kConnectionWindow = 4 << 20;
// Socket reads: TLS hands over at most one record (16 KiB) per read.
constexpr std::size_t kReadBytes = 16 * 1024;
// What the writer gathers from the session before a socket write (the last frame may take it past this by up to
// one frame); kept between writes while streams are open, and only while small once none is.
constexpr std::size_t kWriteBytes = 128 * 1024;
constexpr std::size_t kWriteCapacity = kWriteBytes + 17 * 1024;
constexpr std::size_t kIdleWriteCapacity = 16 * 1024;
// Between the shutdown notice and the final GOAWAY: requests the client sent before it saw the notice arrive.
constexpr auto kGoawayDelay = std::chrono::milliseconds(250);
// How long the last queued frames (a GOAWAY, say) may take to leave once reading is over.
constexpr auto kFlushGrace = std::chrono::seconds(1);

// The read buffer of every HTTP/2 connection on this thread. A connection fills it only in the resumption that
// hands it to the session (a TLS read writes into it only once it has a record and then returns without waiting),
// and the session takes in all of it before the connection can suspend, so no two connections ever hold it: an
// idle connection keeps no 16 KiB of its own. Reached through a call that is not inlined, so that its address is
// looked up afresh after every wait instead of kept across one.
[[gnu::noinline]] std::uint8_t* threadReadBuffer() {
  thread_local const std::unique_ptr<std::uint8_t[]> buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBytes);
  return buffer.get();
}
asio::mutable_buffer readSpace() { return asio::buffer(threadReadBuffer(), kReadBytes); }

}  // namespace

Http2Connection::Http2Connection(Server::Impl& s, TlsStream& stream, ConnectionControl& c, const std::string& r,
                                 const std::string& h)
    : server(s), control(c), remote(r), host(h), stream_(stream), writeWake_(stream.get_executor()),
      runWake_(stream.get_executor()), goawayTimer_(stream.get_executor()) {}

Http2Connection::~Http2Connection() {
  streams_.clear();
  if (session_) nghttp2_session_del(session_);
}

bool Http2Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Body bytes are credited by the streams once their handlers have taken them.
  nghttp2_option_set_no_auto_window_update(options, 1);
  // Streams are not prioritised, so a closed one need not be kept for the dependency tree: with many connections
  // each would otherwise hold up to a hundred closed streams.
  nghttp2_option_set_no_closed_streams(options, 1);
  const int made = nghttp2_session_server_new3(&session_, callbacks, this, options, http2Memory());
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(server.opts.maxHeaderBytes)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

awaitable<void> Http2Connection::run() {
  if (!start()) co_return;
  // Frames of many streams share the socket: a WINDOW_UPDATE or a small answer must not wait for the ACK of the
  // write before it. The writer gathers its output, so this sends no more small segments than it must.
  boost::system::error_code nodelay;
  boost::beast::get_lowest_layer(stream_).set_option(asio::ip::tcp::no_delay(true), nodelay);
  // The first request must begin within the header timeout; later the idle timeout holds between streams.
  control.expireAfter(server.opts.headerTimeout);
  control.drain = [this] { drain(); };
  writerRunning_ = true;
  spawn(writeLoop());
  if (server.stopping.load()) drain();

  std::uint32_t endCode = NGHTTP2_NO_ERROR;
  for (;;) {
    // In steps: a read that need not wait costs no coroutine of its own.
    auto [ec, n] = stream_.readNow(readSpace());
    while (ec == asio::error::would_block) {
      auto [wec, arrived] = co_await stream_.waitForInput();
      ec = stream_.inputArrived(wec, arrived);
      if (!ec) std::tie(ec, n) = stream_.readNow(readSpace());
    }
    if (ec || finished_) break;
    receiving_ = true;
    holdingWakes_ = true;
    const ssize_t taken = nghttp2_session_mem_recv(session_, threadReadBuffer(), n);
    receiving_ = false;
    if (taken >= 0) flushInline();
    // A handler whose answer went out finishes now, before the next connection's turn: its frames go back to the
    // allocator while they are still in the cache, and the scheduler has one trip less per request.
    resumeHeld();
    if (ackWaiters > 0)
      for (auto& stream : streams_) stream->peerSpoke();
    // A negative result (bad client magic, a flood) leaves nothing more to read.
    if (taken < 0) {
      endCode = NGHTTP2_PROTOCOL_ERROR;
      break;
    }
  }

  // Whatever ended the reading, the queued frames may still go out, and nothing else: a session that is not
  // over is ended with a GOAWAY.
  if (!finished_) nghttp2_session_terminate_session(session_, endCode);
  closing_ = true;
  control.drain = nullptr;
  control.expireAfter(kFlushGrace);
  kick();
  co_await waitUntil(&Http2Connection::writerStopped);

  goawayTimer_.cancel();
  for (auto& stream : streams_) {
    stream->connectionLost(control.timedOut);
    stream->peerSpoke();
  }
  co_await waitUntil(&Http2Connection::tasksDone);
  streams_.clear();
  co_await lingeringClose(stream_, control);
}

void Http2Connection::kick() {
  if (receiving_) return;  // the reader sends what there is once the session is done with the read
  // Woken only for something to send, or for a session that may be over; most body reads give it neither.
  if (writerIdle_ && (closing_ || nghttp2_session_want_write(session_) || !nghttp2_session_want_read(session_)))
    writeWake_.wake();
}

bool Http2Connection::gather() {
  out_.clear();
  while (out_.size() < kWriteBytes) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) {
      markEnds();
      break;
    }
    // Grown once to its full size rather than by doubling: a large buffer is mapped afresh each time it grows.
    const std::size_t needed = out_.size() + static_cast<std::size_t>(n);
    if (needed > out_.capacity() && needed > kIdleWriteCapacity) out_.reserve(std::max(kWriteCapacity, needed));
    // Valid only until the next call.
    out_.insert(out_.end(), data, data + n);
    queued_ += static_cast<std::uint64_t>(n);
    markEnds();
  }
  return true;
}

bool Http2Connection::holdWake() {
  if (!holdingWakes_) return false;
  wakesHeld_ = true;
  return true;
}

void Http2Connection::resumeHeld() {
  holdingWakes_ = false;
  if (!std::exchange(wakesHeld_, false)) return;
  // Outside every library call: a handler may submit frames and end its stream, which leaves the list, so the
  // list is searched afresh after each.
  for (;;) {
    const auto held = std::find_if(streams_.begin(), streams_.end(), [](const auto& s) { return s->wakeHeld(); });
    if (held == streams_.end()) break;
    (*held)->resumeHeld();
  }
}

void Http2Connection::markEnds() {
  // After the take that sent the frame: the library reports a frame sent before it hands over the frame's bytes.
  // Any later mark would only be later, never early.
  for (const std::int32_t id : endsUnmarked_)
    if (Http2Stream* stream = find(id)) stream->answerEnded(queued_);
  endsUnmarked_.clear();
}

void Http2Connection::noteWritten(std::size_t n) {
  written_ += n;
  for (auto& stream : streams_) stream->outputWritten(written_);
}

void Http2Connection::flushInline() {
  // A busy writer takes the output itself once its write is done, and only it may finish a write that waited.
  if (!writerIdle_ || outPending_ || closing_) {
    kick();
    return;
  }
  while (nghttp2_session_want_write(session_)) {
    if (!gather()) {
      writeWake_.wake();  // the writer meets the failure again and ends the connection
      return;
    }
    if (out_.empty()) break;
    auto [ec, n] = stream_.tryWrite(out_.data(), out_.size());
    if (ec) {
      // A full socket, or a failed one: the writer writes the same bytes again and learns which.
      outPending_ = true;
      writeWake_.wake();
      return;
    }
    noteWritten(n);
  }
  // A session that may be over is for the writer to see.
  if (!nghttp2_session_want_read(session_)) writeWake_.wake();
}

awaitable<void> Http2Connection::writeLoop() {
  for (;;) {
    if (!outPending_) {
      if (!gather()) break;
    }
    if (out_.empty()) {
      if (closing_) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        // Over (a GOAWAY both ways, or one that ended it): the reader stops.
        finished_ = true;
        break;
      }
      if (streams_.empty() && out_.capacity() > kIdleWriteCapacity) out_ = {};
      writerIdle_ = true;
      co_await writeWake_.wait();
      writerIdle_ = false;
      continue;
    }
    auto [ec, n] = co_await stream_.writeAll(asio::buffer(out_));
    outPending_ = false;
    out_.clear();
    if (ec) break;
    noteWritten(n);
  }
  // A writer that stops while the session is still being read stops the reading too.
  if (!closing_) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).cancel(ignored);
  }
  writerRunning_ = false;
  runWake_.wake();
}

void Http2Connection::drain() {
  if (draining_ || closing_) return;
  draining_ = true;
  nghttp2_submit_shutdown_notice(session_);
  kick();
  spawn(goawayAfterNotice());
}

awaitable<void> Http2Connection::goawayAfterNotice() {
  goawayTimer_.expires_after(kGoawayDelay);
  co_await goawayTimer_.async_wait(useTuple);
  if (closing_) co_return;
  // Streams up to the last one the session took may finish; later ones are refused.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

void Http2Connection::spawn(awaitable<void> task) {
  ++tasks_;
  asio::co_spawn(executor(), std::move(task), [this](std::exception_ptr caught) {
    if (caught) server.reportCaught("HTTP/2 connection task failed for " + remote, caught);
    if (--tasks_ == 0) runWake_.wake();
  });
}

awaitable<void> Http2Connection::waitUntil(bool (Http2Connection::*done)() const) {
  while (!(this->*done)()) co_await runWake_.wait();
}

awaitable<void> Http2Connection::serve(Http2Stream& stream) {
  bool failed = false;
  try {
    co_await server.handler(stream);
  } catch (...) {
    failed = true;  // no co_await inside a handler block
    server.reportCaught("Request handler failed for " + remote, std::current_exception());
  }
  if (failed) co_await answerHandlerFailure(stream);
  stream.handlerFinished();
  release(stream);
}

Http2Stream* Http2Connection::find(std::int32_t id) {
  for (auto& stream : streams_)
    if (stream->id() == id) return stream.get();
  return nullptr;
}

void Http2Connection::headComplete(Http2Stream& stream) {
  if (stream.headerTooLarge) {
    stream.refuseHead();
    return;
  }
  stream.headComplete(coarseNow());
  stream.handlerRunning = true;
  spawn(serve(stream));
}

// A stream leaves once the library has closed it and no handler uses it.
void Http2Connection::release(Http2Stream& stream) {
  if (stream.handlerRunning || !stream.libraryClosed() || closing_) return;
  headerBytes_ -= stream.headerBytes;
  const auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.get() == &stream; });
  if (it != streams_.end()) {
    std::swap(*it, streams_.back());
    streams_.pop_back();
  }
  if (streams_.empty()) {
    control.active = false;
    control.expireAfter(server.opts.idleTimeout);
  }
}

awaitable<void> serveHttp2(Server::Impl& server, TlsStream& stream, ConnectionControl& control,
                           const std::string& remote, const std::string& host) {
  Http2Connection connection(server, stream, control, remote, host);
  co_await connection.run();
}

}  // namespace qs::http
