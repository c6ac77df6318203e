#pragma once
// A TLS connection whose SSL object reads and writes the socket itself, driven by readiness waits on the
// connection's own io_context. Records go between the kernel and OpenSSL's buffers directly: no memory BIO pair
// copying each one twice more, and no pair of 17 KiB transfer buffers per connection.
//
// One read and one write may be in flight at once (HTTP/2 reads while it writes); both run on the connection's
// thread, so OpenSSL never sees two calls at the same time.
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <sys/types.h>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>

#include "http/connection.h"

namespace qs::http {

using IoResult = std::tuple<boost::system::error_code, std::size_t>;

class TlsSocket {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket;

  // readAhead: bytes already taken off the socket (the look at the first record), which the handshake reads
  // before anything else. The context's settings are copied into the connection's SSL object here.
  TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* context, std::span<const char> readAhead);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }
  // False when OpenSSL could not make the connection's objects, or after endSession; every operation then fails.
  bool valid() const { return ssl_ != nullptr; }
  // The connection will read and write no more TLS: its state goes now, with whatever a failed last write left
  // in OpenSSL's buffer, instead of when the socket is finally closed. Only the socket is left.
  void endSession();

  struct HandshakeResult {
    boost::system::error_code ec;
    // The hello callback asked to wait for its certificate: call handshake again once it is ready.
    bool helloPending = false;
  };
  asio::awaitable<HandshakeResult> handshake();

  // Some bytes into `into`: as many as the records already received hold, waiting only while there are none.
  asio::awaitable<IoResult> readSome(asio::mutable_buffer into);

  // The same in steps, for a reader that reads on every turn and would pay for a coroutine per read:
  // readNow reads what there is without waiting. would_block (also when OpenSSL must write first, which is rare):
  // wait with waitForInput, hand its result to inputArrived, and read again.
  IoResult readNow(asio::mutable_buffer into);
  auto waitForInput() {
    releaseReadAhead();
    return socket_.async_read_some(asio::buffer(waitBytes_), useTuple);
  }
  boost::system::error_code inputArrived(const boost::system::error_code& ec, std::size_t n);

  // One write attempted now, without waiting: all of it, or would_block when the socket is full. After
  // would_block the same bytes, at the same address, must be written again (by writeAll) before anything else.
  IoResult tryWrite(const char* data, std::size_t size);

  // Every byte of the sequence, or an error. Pieces that together fit one record go out as one.
  template <class ConstBuffers>
  asio::awaitable<IoResult> writeAll(const ConstBuffers& buffers);

  // Asio's stream interface, for the generic algorithms (Beast's chunked body parser, asio::async_write). Each
  // call costs a coroutine of its own: the sessions' own reads and writes use readSome and writeAll.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) { relay(readSome(into), std::move(handler)); }, token,
        firstOf<asio::mutable_buffer>(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer from) {
          relay(writeOne(static_cast<const char*>(from.data()), from.size()), std::move(handler));
        },
        token, firstOf<asio::const_buffer>(buffers));
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  template <class Handler>
  void relay(asio::awaitable<IoResult> operation, Handler handler) {
    asio::co_spawn(socket_.get_executor(), std::move(operation),
                   [h = std::move(handler)](std::exception_ptr caught, IoResult r) mutable {
                     // Only a frame that could not be allocated throws here: the call fails, rather than passing
                     // for one that moved nothing.
                     if (caught) r = IoResult{asio::error::no_memory, 0};
                     std::move(h)(std::get<0>(r), std::get<1>(r));
                   });
  }

  enum class Step { Done, WantRead, WantWrite, Failed };
  Step stepOf(int result, boost::system::error_code& ec);
  asio::awaitable<IoResult> writeOne(const char* data, std::size_t size);
  asio::awaitable<boost::system::error_code> waitFor(Step step);
  // Waits for input by reading some of it: a readiness wait costs Asio an epoll_ctl each time, a read does not.
  // The bytes go to OpenSSL ahead of the socket; an end of stream is kept for it too.
  asio::awaitable<boost::system::error_code> awaitInput();
  // Called only once OpenSSL has taken all input: what came before the handshake is no longer needed.
  void releaseReadAhead() {
    if (!readAhead_.empty()) std::string().swap(readAhead_);
  }
  // Sends what is left of the gathered flights (the last one may be left when the handshake ends).
  asio::awaitable<boost::system::error_code> flushGathered();

  // The BIO's side: reads serve input_ first.
  static int bioRead(BIO* bio, char* out, int size);
  static int bioWrite(BIO* bio, const char* in, int size);
  static long bioControl(BIO* bio, int command, long number, void* pointer);
  static BIO_METHOD* bioMethod();
  // One send: the bytes that went, or -1 with the BIO told to retry (a full socket) or the error kept.
  ssize_t sendOnce(BIO* bio, const char* data, std::size_t size);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // The bytes read off the socket before the handshake, kept until OpenSSL has taken them.
  std::string readAhead_;
  // What awaitInput read: a small request's whole record, or the start of a larger one.
  std::array<char, 512> waitBytes_;
  // Input taken off the socket that OpenSSL has not read yet: in readAhead_ or in waitBytes_.
  std::span<const char> input_;
  bool peerEnded_ = false;
  // The socket's receive queue was seen empty, and the reactor's hint of data cleared with it.
  bool socketEmptied_ = false;
  // The socket's last failure, for the error of the SSL call that met it; an error on a socket is final.
  int lastErrno_ = 0;
  // The server's handshake flights are gathered and sent with one write at OpenSSL's flush, instead of one
  // write per message.
  bool gathering_ = true;
  std::string gathered_;
  std::size_t gatheredSent_ = 0;
};

constexpr std::size_t kTlsRecordBytes = 16 * 1024;

template <class ConstBuffers>
asio::awaitable<IoResult> TlsSocket::writeAll(const ConstBuffers& buffers) {
  const auto begin = asio::buffer_sequence_begin(buffers);
  const auto end = asio::buffer_sequence_end(buffers);
  std::size_t total = 0;
  std::size_t pieces = 0;
  for (auto it = begin; it != end; ++it) {
    const asio::const_buffer b(*it);
    total += b.size();
    if (b.size() > 0) ++pieces;
  }
  if (pieces > 1 && total <= kTlsRecordBytes) {
    // A response head and a small body: one record and one socket write instead of two.
    std::string joined;
    joined.reserve(total);
    for (auto it = begin; it != end; ++it) {
      const asio::const_buffer b(*it);
      joined.append(static_cast<const char*>(b.data()), b.size());
    }
    co_return co_await writeOne(joined.data(), joined.size());
  }
  std::size_t sent = 0;
  for (auto it = begin; it != end; ++it) {
    const asio::const_buffer b(*it);
    if (b.size() == 0) continue;
    auto [ec, n] = co_await writeOne(static_cast<const char*>(b.data()), b.size());
    sent += n;
    if (ec) co_return IoResult{ec, sent};
  }
  co_return IoResult{boost::system::error_code{}, sent};
}

// The reads and writes the protocol sessions make, the same for a plain socket as for a TLS one.
template <class Stream>
asio::awaitable<IoResult> readSome(Stream& stream, asio::mutable_buffer into) {
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    return stream.readSome(into);
  } else {
    return stream.async_read_some(into, useTuple);
  }
}

template <class Stream, class ConstBuffers>
asio::awaitable<IoResult> writeAll(Stream& stream, const ConstBuffers& buffers) {
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    return stream.writeAll(buffers);
  } else {
    return asio::async_write(stream, buffers, useTuple);
  }
}

}  // namespace qs::http
