#pragma once
// An HTTP/2 client in the test process, on the same library the server uses, for what the command-line clients
// cannot do: a header block that only the compression keeps small on the wire, a stream reset in the middle of
// an upload, a body that never comes, a receive window credited only when the test says so. Every wait is
// bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qs::testing {

class H2Client {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Stream {
    int status = 0;
    std::vector<int> interim;  // 1xx answers before the final one
    Fields headers;
    std::string body;
    bool ended = false;                   // the server's END_STREAM arrived
    std::optional<std::uint32_t> reset;   // the server's RST_STREAM code
    bool closed = false;
    // The request body still to send; held back (deferred) while hold is set, then END_STREAM.
    std::string out;
    std::size_t outFrom = 0;
    bool hold = false;
    bool deferred = false;
    Fields trailers;  // sent after the body, ending the request instead of its last DATA frame
    std::string header(const std::string& name) const {
      for (const auto& [n, v] : headers)
        if (n == name) return v;
      return {};
    }
  };
  struct Goaway {
    std::int32_t lastStreamId;
    std::uint32_t code;
  };

  // creditAll false: received body bytes are not credited back until creditAll is set, so the server can send
  // no more than the first window. receiveBuffer, when given, is the socket's receive buffer, set before
  // connecting so that the kernel never grows it.
  explicit H2Client(int port, bool creditAll = true, int receiveBuffer = 0) : creditAll_(creditAll) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    // A write that waited for the socket is repeated once more frames were appended behind it: the output may
    // have moved meanwhile, its first bytes are the same.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl_, alpn, sizeof alpn);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Large header blocks are the point of some tests; the library's own cap would refuse to send them.
    nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  std::int32_t request(const std::string& method, const std::string& path, const Fields& fields = {},
                       std::optional<std::string> body = std::nullopt, bool hold = false, const Fields& trailers = {}) {
    Fields all{{":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    auto stream = std::make_unique<Stream>();
    stream->out = body.value_or(std::string());
    stream->hold = hold;
    stream->trailers = trailers;
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = readBody;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                   body || hold ? &provider : nullptr, nullptr);
    if (id < 0) throw std::runtime_error("submit_request failed");
    streams_[id] = std::move(stream);
    return id;
  }

  // More body for a stream that held it back; end: the body is complete after it.
  void sendMore(std::int32_t id, const std::string& more, bool end) {
    Stream& s = stream(id);
    s.out += more;
    s.hold = !end;
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
  }
  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  // Writes what the session has queued (requests, settings) and reads nothing: what the server sends stays in
  // the socket, unread. False when the time ran out or the connection failed.
  bool sendOnly(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      writePending();
      if (ended_) return false;
      if (pending_.empty()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }
  // Ends the connection with a TCP reset, leaving unread whatever has arrived.
  void resetConnection() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
    ended_ = true;
  }
  void creditAll() {
    creditAll_ = true;
    for (auto& [id, n] : uncredited_) nghttp2_session_consume(session_, id, n);
    uncredited_.clear();
  }

  // Lets the server send n more bytes of the stream's answer, and the connection as many.
  void grant(std::int32_t id, std::int32_t n) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, n);
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, n);
  }

  Stream& stream(std::int32_t id) { return *streams_.at(id); }
  const std::vector<Goaway>& goaways() const { return goaways_; }
  bool connectionEnded() const { return ended_; }
  // Everything the session produced has been written to the socket.
  bool flushed() const { return pending_.empty() && !nghttp2_session_want_write(session_); }

  // Exchanges frames until done() holds, the connection ends or the time runs out; returns done().
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      writePending();
      if (ended_) return done();
      pollfd p{fd_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
      ::poll(&p, 1, 20);
      char buf[16384];
      for (;;) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0)
            ended_ = true;
          continue;
        }
        const int err = SSL_get_error(ssl_, n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ended_ = true;
        ERR_clear_error();
        break;
      }
    }
    return true;
  }

 private:
  // Takes what the session has to send and writes it until the socket is full or the connection fails.
  void writePending() {
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
      pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    while (!pending_.empty() && !ended_) {
      // A write that waited is repeated with the length it had, as OpenSSL requires.
      const std::size_t length = waitingWrite_ > 0 ? waitingWrite_ : pending_.size();
      const int n = SSL_write(ssl_, pending_.data(), static_cast<int>(length));
      if (n > 0) {
        waitingWrite_ = 0;
        pending_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_WRITE) {
        waitingWrite_ = length;
      } else {
        ended_ = true;
      }
      break;
    }
  }

  static ssize_t readBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->out.size() - s->outFrom);
    std::memcpy(buf, s->out.data() + s->outFrom, n);
    s->outFrom += n;
    if (s->outFrom < s->out.size()) return static_cast<ssize_t>(n);
    if (s->hold) {
      if (n > 0) return static_cast<ssize_t>(n);
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s->trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nva;
      for (auto& [name, value] : s->trailers)
        nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                       name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
      nghttp2_submit_trailer(session, id, nva.data(), nva.size());
    }
    return static_cast<ssize_t>(n);
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* self) {
    auto& c = *static_cast<H2Client*>(self);
    const auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    const std::string n(reinterpret_cast<const char*>(name), nameLength);
    const std::string v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":status") {
      it->second->status = std::stoi(v);
      if (it->second->status < 200) it->second->interim.push_back(it->second->status);
      it->second->headers.clear();  // an interim answer's fields give way to the final one's
    } else {
      it->second->headers.emplace_back(n, v);
    }
    return 0;
  }
  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t length, void* self) {
    auto& c = *static_cast<H2Client*>(self);
    if (const auto it = c.streams_.find(id); it != c.streams_.end())
      it->second->body.append(reinterpret_cast<const char*>(data), length);
    if (c.creditAll_) {
      nghttp2_session_consume(session, id, length);
    } else {
      c.uncredited_[id] += length;
    }
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& c = *static_cast<H2Client*>(self);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.goaways_.push_back({frame->goaway.last_stream_id, frame->goaway.error_code});
      return 0;
    }
    const auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) it->second->reset = frame->rst_stream.error_code;
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      it->second->ended = true;
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
    auto& c = *static_cast<H2Client*>(self);
    if (const auto it = c.streams_.find(id); it != c.streams_.end()) it->second->closed = true;
    return 0;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::map<std::int32_t, std::size_t> uncredited_;
  std::vector<Goaway> goaways_;
  std::string pending_;
  std::size_t waitingWrite_ = 0;  // the length of a write of pending_ that waited for the socket; 0: none
  bool creditAll_;
  bool ended_ = false;
};

}  // namespace qs::testing
