#include "http/tls_socket.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <cstring>

#include "http/read_readiness.h"

namespace qs::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

TlsSocket* owner(BIO* bio) { return static_cast<TlsSocket*>(BIO_get_data(bio)); }

// SSL_get_error is right only when the thread's error queue was empty before the call. Every failure is cleared
// where it is read, so the queue nearly always is empty already: looking is far cheaper than clearing.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

BIO_METHOD* TlsSocket::bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection socket");
    if (!m) return m;
    BIO_meth_set_read(m, &TlsSocket::bioRead);
    BIO_meth_set_write(m, &TlsSocket::bioWrite);
    BIO_meth_set_ctrl(m, &TlsSocket::bioControl);
    return m;
  }();
  return method;
}

TlsSocket::TlsSocket(tcp::socket socket, SSL_CTX* context, std::span<const char> readAhead)
    : socket_(std::move(socket)), readAhead_(readAhead.begin(), readAhead.end()), input_(readAhead_) {
  // Already so after the look at the first record, in which case asking again would cost an ioctl.
  boost::system::error_code ignored;
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ignored);
  BIO_METHOD* method = bioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  ssl_ = bio ? SSL_new(context) : nullptr;
  if (!ssl_) {
    BIO_free(bio);
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // the SSL object owns it from here
  SSL_set_accept_state(ssl_);
}

TlsSocket::~TlsSocket() { endSession(); }

void TlsSocket::endSession() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
}

int TlsSocket::bioRead(BIO* bio, char* out, int size) {
  TlsSocket* self = owner(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (!self->input_.empty()) {
    // Bytes already taken off the socket; the rest of a record comes from the socket on the next call.
    const std::size_t n = std::min(static_cast<std::size_t>(size), self->input_.size());
    std::memcpy(out, self->input_.data(), n);
    self->input_ = self->input_.subspan(n);
    return static_cast<int>(n);
  }
  if (self->peerEnded_) return 0;
  for (;;) {
    const ssize_t n = ::recv(self->socket_.native_handle(), out, static_cast<std::size_t>(size), 0);
    if (n > 0) {
      self->socketEmptied_ = false;
      return static_cast<int>(n);
    }
    if (n == 0) return 0;  // OpenSSL names an end without close_notify itself
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Seen empty just now, with no wait since: the next read may wait for epoll instead of asking again.
      self->socketEmptied_ = true;
      readiness::clearDataHint(self->socket_);
      BIO_set_retry_read(bio);
      return -1;
    }
    self->lastErrno_ = errno;
    return -1;
  }
}

int TlsSocket::bioWrite(BIO* bio, const char* in, int size) {
  TlsSocket* self = owner(bio);
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (self->gathering_) {
    self->gathered_.append(in, static_cast<std::size_t>(size));
    return size;
  }
  return static_cast<int>(self->sendOnce(bio, in, static_cast<std::size_t>(size)));
}

ssize_t TlsSocket::sendOnce(BIO* bio, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      BIO_set_retry_write(bio);
    else
      lastErrno_ = errno;
    return -1;
  }
}

long TlsSocket::bioControl(BIO* bio, int command, long, void*) {
  TlsSocket* self = owner(bio);
  if (command != BIO_CTRL_FLUSH) return 0;
  BIO_clear_retry_flags(bio);
  while (self->gatheredSent_ < self->gathered_.size()) {
    const ssize_t n = self->sendOnce(bio, self->gathered_.data() + self->gatheredSent_,
                                     self->gathered_.size() - self->gatheredSent_);
    if (n < 0) return -1;
    self->gatheredSent_ += static_cast<std::size_t>(n);
  }
  self->gathered_.clear();
  self->gatheredSent_ = 0;
  return 1;
}

TlsSocket::Step TlsSocket::stepOf(int result, error_code& ec) {
  if (result > 0) return Step::Done;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;  // the peer's close_notify
      return Step::Failed;
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      // An end of stream without close_notify, named as Asio's TLS stream names it, which the handshake
      // failure classes and the body reads expect.
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else
        ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      ERR_clear_error();
      return Step::Failed;
    }
    default:
      ERR_clear_error();
      if (lastErrno_ != 0)
        ec = error_code(lastErrno_, asio::error::get_system_category());
      else if (!socket_.is_open())
        ec = asio::error::operation_aborted;
      else
        ec = asio::ssl::error::stream_truncated;
      return Step::Failed;
  }
}

asio::awaitable<error_code> TlsSocket::waitFor(Step step) {
  auto [ec] = co_await socket_.async_wait(step == Step::WantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                                          useTuple);
  co_return ec;
}

asio::awaitable<TlsSocket::HandshakeResult> TlsSocket::handshake() {
  if (!ssl_) co_return HandshakeResult{asio::error::no_memory, false};
  for (;;) {
    clearErrors();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      gathering_ = false;
      const error_code flushed = co_await flushGathered();
      std::string().swap(gathered_);  // every later record is sent as it is written
      co_return HandshakeResult{flushed, false};
    }
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_CLIENT_HELLO_CB) co_return HandshakeResult{{}, true};
    error_code ec;
    const Step step = stepOf(r, ec);
    if (step == Step::Failed) {
      // A refusal's alert is gathered like any flight; sent here, the client learns why.
      BIO_flush(SSL_get_wbio(ssl_));
      co_return HandshakeResult{ec, false};
    }
    const error_code wec = step == Step::WantRead ? co_await awaitInput() : co_await waitFor(step);
    if (wec) co_return HandshakeResult{wec, false};
  }
}

asio::awaitable<error_code> TlsSocket::flushGathered() {
  BIO* bio = SSL_get_wbio(ssl_);
  for (;;) {
    if (BIO_flush(bio) == 1) co_return error_code{};
    if (!BIO_should_retry(bio)) co_return error_code(lastErrno_, asio::error::get_system_category());
    if (const error_code ec = co_await waitFor(Step::WantWrite)) co_return ec;
  }
}

asio::awaitable<error_code> TlsSocket::awaitInput() {
  auto [ec, n] = co_await waitForInput();
  co_return inputArrived(ec, n);
}

error_code TlsSocket::inputArrived(const error_code& ec, std::size_t n) {
  input_ = std::span<const char>(waitBytes_.data(), n);
  if (n > 0) socketEmptied_ = false;
  if (ec == asio::error::eof) {
    peerEnded_ = true;  // OpenSSL hears of it on its next read, and tells a close_notify from a cut
    return error_code{};
  }
  return n > 0 ? error_code{} : ec;
}

IoResult TlsSocket::readNow(asio::mutable_buffer into) {
  if (!ssl_) return IoResult{asio::error::no_memory, 0};
  if (into.size() == 0) return IoResult{};
  // The last read found the socket empty and no epoll event came since: wait for one, instead of a read that
  // could only say so again.
  if (socketEmptied_ && input_.empty() && !peerEnded_ && !SSL_has_pending(ssl_) &&
      !readiness::mayHaveData(socket_))
    return IoResult{asio::error::would_block, 0};
  auto* out = static_cast<char*>(into.data());
  std::size_t got = 0;
  for (;;) {
    clearErrors();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, out + got, into.size() - got, &n);
    if (r == 1) {
      got += n;
      // A record decrypts per call. Take what OpenSSL already holds; go on to the socket only while full records
      // come, as in a body: after a short one the socket is most likely empty, and asking it costs a read.
      if (got < into.size() && (SSL_has_pending(ssl_) || n == kTlsRecordBytes)) continue;
      return IoResult{error_code{}, got};
    }
    if (got > 0) return IoResult{error_code{}, got};
    error_code ec;
    // A read that must write first (rare) waits for input like any other: asio's try_again, which would name
    // it, is the same code as would_block on Linux.
    if (stepOf(r, ec) == Step::Failed) return IoResult{ec, 0};
    return IoResult{asio::error::would_block, 0};
  }
}

asio::awaitable<IoResult> TlsSocket::readSome(asio::mutable_buffer into) {
  for (;;) {
    const IoResult r = readNow(into);
    const error_code& ec = std::get<0>(r);
    if (ec != asio::error::would_block) co_return r;
    if (const error_code wec = co_await awaitInput()) co_return IoResult{wec, 0};
  }
}

IoResult TlsSocket::tryWrite(const char* data, std::size_t size) {
  if (!ssl_) return IoResult{asio::error::no_memory, 0};
  clearErrors();
  std::size_t n = 0;
  const int r = SSL_write_ex(ssl_, data, size, &n);
  if (r == 1) return IoResult{error_code{}, n};
  error_code ec;
  if (stepOf(r, ec) == Step::Failed) return IoResult{ec, 0};
  return IoResult{asio::error::would_block, 0};
}

asio::awaitable<IoResult> TlsSocket::writeOne(const char* data, std::size_t size) {
  if (!ssl_) co_return IoResult{asio::error::no_memory, 0};
  for (;;) {
    clearErrors();
    std::size_t n = 0;
    // A write that waited is repeated with the same arguments, as OpenSSL requires.
    const int r = SSL_write_ex(ssl_, data, size, &n);
    if (r == 1) co_return IoResult{error_code{}, n};
    error_code ec;
    const Step step = stepOf(r, ec);
    if (step == Step::Failed) co_return IoResult{ec, 0};
    if (const error_code wec = co_await waitFor(step)) co_return IoResult{wec, 0};
  }
}

}  // namespace qs::http
