#pragma once
// Where the HTTPS server's certificate comes from: chosen per handshake from the client's hello, swappable while
// serving, and able to refuse a handshake or to make it wait without holding up a worker thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_category.h"
#include "core/result.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
struct stack_st_X509;

namespace qs::http {

// Why a TLS handshake failed, as far as the server itself can tell: from what its certificate source decided,
// from the first bytes and from the codes OpenSSL and the socket report. The TLS layer's text travels beside it.
enum class HandshakeErrc {
  UnknownServerName = 1,  // the certificate source does not serve the name the client asked for
  SSLv2Probe,             // an SSLv2-format hello
  PlainHttp,              // the first bytes are not a TLS record
  PeerClosed,             // the client hung up (or reset) before the handshake was through
  NoCertificate,          // the name is served, but no certificate can be presented for it now
  Other,
};

}  // namespace qs::http

QS_ERROR_CODE_ENUM(qs::http, HandshakeErrc);

namespace qs::http {

// Why a certificate and its key could not be loaded; OpenSSL's reason travels as the detail.
enum class CertificateErrc {
  CertificateUnreadable = 1,  // the chain is missing, broken, or not acceptable to a server context
  KeyUnreadable,              // the private key is missing, broken or encrypted
  KeyMismatch,                // the private key is not the leaf's
};

}  // namespace qs::http

QS_ERROR_CODE_ENUM(qs::http, CertificateErrc);

namespace qs::http {

// A certificate, its chain and its private key, immutable once built. Handshakes take their own references, so
// one that is swapped out stays valid for the handshakes already using it.
class ServedCertificate {
 public:
  // The chain file (leaf first) and the key file in PEM; an encrypted key is refused rather than prompted for.
  // Errors read "tls: failed to load certificate <file>: <reason>" or "tls: failed to load private key ...".
  static Result<std::shared_ptr<const ServedCertificate>> fromFiles(const std::string& certFile,
                                                                    const std::string& keyFile);
  // The same from PEM text in memory.
  static Result<std::shared_ptr<const ServedCertificate>> fromPem(std::string_view chainPem, std::string_view keyPem);

  ~ServedCertificate();
  ServedCertificate(const ServedCertificate&) = delete;
  ServedCertificate& operator=(const ServedCertificate&) = delete;

  X509* leaf() const { return leaf_; }
  EVP_PKEY* key() const { return key_; }
  stack_st_X509* chain() const { return chain_; }  // the certificates after the leaf; may be null

 private:
  ServedCertificate(X509* leaf, EVP_PKEY* key, stack_st_X509* chain) : leaf_(leaf), key_(key), chain_(chain) {}
  X509* leaf_;
  EVP_PKEY* key_;
  stack_st_X509* chain_;
};

// What a client's hello asks for.
struct ClientHello {
  std::string serverName;              // lower case without a trailing dot; empty when the client sent none
  std::vector<std::string> protocols;  // the application protocols it offers, in its order
  bool offers(std::string_view protocol) const;
};

// Fires once, from any thread. A waiter runs then (or at once when it already fired) if it still exists: the
// signal holds waiters weakly, so one whose handshake has ended is skipped, and dropped as new ones come.
class ReadySignal {
 public:
  using Waiter = std::function<void()>;
  void fire();
  void onFire(std::weak_ptr<const Waiter> waiter);

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::weak_ptr<const Waiter>> waiters_;
};

// A source's answer to one hello.
struct CertificateChoice {
  enum class Kind { Serve, Refuse, Wait };
  Kind kind = Kind::Refuse;
  std::shared_ptr<const ServedCertificate> certificate;  // Serve
  HandshakeErrc refusal = HandshakeErrc::Other;          // Refuse: the class of the failure
  std::string reason;                                    // Refuse: the text reported with it
  // Wait: asking again may succeed once it fires. A source fires every signal it hands out (on success and on
  // failure alike); a handshake gives up waiting at its header timeout.
  std::shared_ptr<ReadySignal> ready;

  static CertificateChoice serve(std::shared_ptr<const ServedCertificate> certificate);
  static CertificateChoice refuse(HandshakeErrc kind, std::string reason);
  static CertificateChoice wait(std::shared_ptr<ReadySignal> ready);
};

class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // Called on the connection's thread for every hello, possibly twice in one handshake, and on every worker
  // thread at once: it must be thread-safe and must not block. A handshake told to wait asks again when the
  // signal fires, until the header timeout ends it.
  virtual CertificateChoice choose(const ClientHello& hello) = 0;
};

// One certificate for every name, replaceable while serving; the certificate files of the manual mode.
class FixedCertificateSource final : public CertificateSource {
 public:
  explicit FixedCertificateSource(std::shared_ptr<const ServedCertificate> certificate);
  // The next handshake presents the new certificate; connections already open keep theirs.
  void replace(std::shared_ptr<const ServedCertificate> certificate);
  CertificateChoice choose(const ClientHello& hello) override;

 private:
  std::atomic<std::shared_ptr<const ServedCertificate>> current_;
};

// The TLS side of an HTTPS server.
struct TlsSettings {
  std::shared_ptr<CertificateSource> certificates;
  // Application protocols offered by ALPN, in the server's order of preference. "h2" is served as HTTP/2,
  // "http/1.1" (or no agreement) as HTTP/1.1; "acme-tls/1" ends the connection after the handshake; others are
  // not offered.
  std::vector<std::string> protocols{"h2", "http/1.1"};
};

}  // namespace qs::http
