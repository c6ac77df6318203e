#pragma once
// An HTTP/2 connection over TLS: the library's session fed from the socket, one writer that sends what the
// session produces with one write in flight, one exchange per stream, and the GOAWAY sequence of a shutdown.
#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http2_session.h"
#include "http/http2_stream.h"
#include "http/wakeup.h"

namespace qs::http {

class Http2Connection {
 public:
  Http2Connection(Server::Impl& server, TlsStream& stream, ConnectionControl& control, const std::string& remote,
                  const std::string& host);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves until the session is over, the peer leaves or the connection is closed; returns once every handler
  // has finished.
  asio::awaitable<void> run();

  Server::Impl& server;
  ConnectionControl& control;
  const std::string& remote;
  const std::string& host;

  nghttp2_session* session() const { return session_; }
  // The session can still send: streams may submit frames.
  bool live() const { return session_ != nullptr && !closing_; }
  // Lets the writer send what the session has queued.
  void kick();
  std::uint64_t written() const { return written_; }
  asio::any_io_executor executor() { return stream_.get_executor(); }
  asio::ip::tcp::socket& socket() { return stream_.lowest_layer(); }
  // While the reader handles a read, a stream's handler is not woken through the scheduler: the reader resumes
  // it itself once the read is handled and its answers are written. True when the wake is held so; the stream
  // keeps the mark.
  bool holdWake();
  // Streams waiting for the peer to acknowledge their answers, which the reader nudges after every read.
  std::size_t ackWaiters = 0;

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                         std::size_t length, void* self);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t errorCode, void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);

  bool start();
  Http2Stream* find(std::int32_t id);
  void headComplete(Http2Stream& stream);
  void release(Http2Stream& stream);
  void drain();
  asio::awaitable<void> writeLoop();
  // Takes what the session has to send into out_, up to one write's worth; false when the session failed.
  bool gather();
  // Right after the session took in a read: the answers it produced go out from here, while the writer is idle,
  // instead of waking the writer for them.
  void flushInline();
  void noteWritten(std::size_t n);
  // Gives the streams whose answers ended during the last take from the session the mark of that end.
  void markEnds();
  void resumeHeld();
  asio::awaitable<void> goawayAfterNotice();
  asio::awaitable<void> serve(Http2Stream& stream);
  void spawn(asio::awaitable<void> task);
  asio::awaitable<void> waitUntil(bool (Http2Connection::*done)() const);
  bool writerStopped() const { return !writerRunning_; }
  bool tasksDone() const { return tasks_ == 0; }

  TlsStream& stream_;
  nghttp2_session* session_ = nullptr;
  // Few at a time (the client may open a hundred), so looked up by a scan: no node to allocate per stream.
  std::vector<std::unique_ptr<Http2Stream>> streams_;
  std::size_t headerBytes_ = 0;  // held by the header blocks of the live streams
  std::vector<std::int32_t> endsUnmarked_;  // streams whose end frame was sent in the take under way
  Wakeup writeWake_;
  Wakeup runWake_;
  asio::steady_timer goawayTimer_;
  std::vector<char> out_;         // what the session produced, on its way to the socket
  bool outPending_ = false;      // out_ met a full socket and must be written again, as it is, first
  bool receiving_ = false;       // inside the session's taking in of a read: no sending from callbacks
  bool holdingWakes_ = false;
  bool wakesHeld_ = false;  // some stream holds a wake for the reader
  bool writerIdle_ = false;
  bool writerRunning_ = false;
  bool closing_ = false;   // reading is over: only what is queued still goes out
  bool finished_ = false;  // the session has nothing more to read or write
  bool draining_ = false;
  std::size_t tasks_ = 0;
  std::uint64_t queued_ = 0;   // bytes taken from the session
  std::uint64_t written_ = 0;  // bytes written to the socket
};

}  // namespace qs::http
