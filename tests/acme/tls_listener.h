/*
 * Runs one background thread that takes connections one at a time, completes the TLS handshake
 * with the current context, sends the reply if there is one, and closes. Tests change the
 * certificate and the reply from their own thread while it runs; a mutex guards both, and the
 * counters and stop flag are atomic. Until a certificate is set, connections are accepted and
 * closed without a handshake.
 */
#pragma once
// A small TLS server in the test process, on 127.0.0.1: it presents whatever certificate it was last given,
// selects "acme-tls/1" when the client offers it, and, when given a reply, answers every request with it.
// Serves as the tls-alpn-01 responder that pebble's validator connects to, and as a CA answering garbage.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace qs::testing {

class TlsListener {
 public:
  explicit TlsListener(std::string reply = {}) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero here, so the kernel picks a free one at bind; getsockname below reads
    // back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses fd_ from its first step on.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsListener() {
    // The thread sees the flag after its 50 ms poll or after the connection it is serving. It must
    // be joined before the socket is closed and the context freed, since it uses both.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  int port() const { return port_; }
  void setReply(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  int handshakes() const { return handshakes_; }

  // Presents this pair from the next handshake on; an empty pair makes every handshake fail.
  void setCertificate(const std::string& certPem, const std::string& keyPem) {
    // The new context is built completely before the lock is taken, so a pair that does not load
    // throws and leaves the current certificate in place.
    SSL_CTX* ctx = nullptr;
    if (!certPem.empty()) {
      ctx = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
      BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
      if (!ok) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("the certificate pair does not load");
      }
      SSL_CTX_set_alpn_select_cb(ctx, selectAcmeTls, nullptr);
    }
    std::lock_guard lock(mutex_);
    // An SSL object holds its own reference to its context, so a handshake already running keeps
    // the old one alive; this drops only the listener's reference.
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = ctx;
  }

 private:
  // Without a common protocol NOACK lets the handshake go on with no ALPN answer, so ordinary
  // clients can still connect.
  static int selectAcmeTls(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                           unsigned inLen, void*) {
    // ALPN wire format: a length byte, 0x0a for the ten characters, then the name. The literal is
    // split because the hex escape would otherwise swallow the "ac" that follows. The call below
    // passes sizeof minus one, 11 bytes, to leave out the terminating NUL.
    static const unsigned char kAcme[] =
        "\x0a"
        "acme-tls/1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLen, kAcme, sizeof kAcme - 1, in, inLen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // One thread serves every connection, so a client that goes silent must not block it for
      // good.
      timeval tv{2, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = nullptr;
      {
        // The lock covers only SSL_new; holding it through the handshake would make setCertificate
        // wait for a slow client.
        std::lock_guard lock(mutex_);
        if (ctx_) ssl = SSL_new(ctx_);
      }
      if (ssl) {
        SSL_set_fd(ssl, conn);
        if (SSL_accept(ssl) == 1) {
          ++handshakes_;
          answer(ssl);
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // OpenSSL's error queue belongs to the thread, so entries of a failed handshake would
        // carry over to the next connection.
        ERR_clear_error();
      }
      ::close(conn);
    }
  }

  // Reads one request head, then sends the canned reply and ends the connection.
  void answer(SSL* ssl) {
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      reply = reply_;
    }
    // With no reply the connection ends right after the handshake, which is all a tls-alpn-01
    // validation needs.
    if (reply.empty()) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string_view rest = reply;
    while (!rest.empty()) {
      // Long replies go out in pieces of at most 65536 bytes: 100000 bytes take one write of 65536
      // and one of 34464.
      const int n = SSL_write(ssl, rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 16)));
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::mutex mutex_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace qs::testing
