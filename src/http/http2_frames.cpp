// What the library tells an HTTP/2 connection while it takes in a read and while it sends: streams begun, their
// header fields (counted against the limits as the library does not), complete frames, body chunks, streams
// closed and answers' last frames sent.
#include <cstdint>

#include "http/http2_connection.h"

namespace qs::http {

namespace {

// The header blocks of all open streams together may hold this many times one block's limit.
constexpr std::size_t kHeaderBlocksPerConnection = 2;

// Nothing may be thrown through the library: a callback that cannot allocate ends the session instead.
template <class F>
int guarded(void* connection, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    auto& self = *static_cast<Http2Connection*>(connection);
    self.server.reportCaught("HTTP/2 session failed for " + self.remote, std::current_exception());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

}  // namespace

int Http2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded(user, [&]() -> int {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = *static_cast<Http2Connection*>(user);
    auto stream = std::make_unique<Http2Stream>(self, frame->hd.stream_id);
    // A header block that never ends holds up the whole connection, so its deadline closes the connection.
    stream->deadlines().headerBy(coarseNow() + self.server.opts.headerTimeout);
    self.control.watch(stream->deadlines());
    if (self.streams_.empty()) {
      self.control.active = true;
      self.control.noDeadline();
    }
    // A stream id is never used twice on a connection, and the library refuses one that goes back.
    self.streams_.push_back(std::move(stream));
    return 0;
  });
}

int Http2Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                              std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                              std::uint8_t, void* user) {
  return guarded(user, [&]() -> int {
    // Trailers are not kept.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = *static_cast<Http2Connection*>(user);
    Http2Stream* stream = self.find(frame->hd.stream_id);
    if (!stream || stream->headerTooLarge) return 0;
    // The library advertises the limit but does not enforce it; counted as the limit is defined.
    const std::size_t cost = nameLength + valueLength + 32;
    const std::size_t limit = self.server.opts.maxHeaderBytes;
    if (stream->headerBytes + cost > limit || self.headerBytes_ + cost > limit * kHeaderBlocksPerConnection) {
      stream->headerTooLarge = true;
      self.headerBytes_ -= stream->headerBytes;
      stream->headerBytes = 0;
      stream->dropFields();
      return 0;
    }
    stream->headerBytes += cost;
    self.headerBytes_ += cost;
    stream->addField(std::string_view(reinterpret_cast<const char*>(name), nameLength),
                     std::string_view(reinterpret_cast<const char*>(value), valueLength));
    return 0;
  });
}

int Http2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded(user, [&]() -> int {
    auto& self = *static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Stream* stream = self.find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->remoteEnded();
    // The whole header block of a request (its CONTINUATION frames included) is in.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.headComplete(*stream);
    return 0;
  });
}

int Http2Connection::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                 std::size_t length, void* user) {
  return guarded(user, [&]() -> int {
    auto& self = *static_cast<Http2Connection*>(user);
    if (Http2Stream* stream = self.find(id)) {
      stream->received(data, length);
    } else {
      nghttp2_session_consume_connection(session, length);
    }
    return 0;
  });
}

int Http2Connection::onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& self = *static_cast<Http2Connection*>(user);
  if (Http2Stream* stream = self.find(id)) {
    stream->streamClosed();
    self.release(*stream);
  }
  return 0;
}

int Http2Connection::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Http2Connection*>(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    // The frame's bytes come with the end of this take, so its mark waits for them: a stream counted as delivered
    // once the bytes before its last frame are written would report an answer sent whose end may never leave.
    if (Http2Stream* stream = self.find(frame->hd.stream_id)) {
      stream->answerEnding();
      self.endsUnmarked_.push_back(frame->hd.stream_id);
    }
  }
  return 0;
}

}  // namespace qs::http
