#pragma once
// The TLS context of an HTTPS server, one builder for every TLS mode: TLS 1.2 and newer, forward-secret AEAD
// ciphers for TLS 1.2, the offered application protocols, and the certificate chosen per handshake by the
// mode's certificate source.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/certificate_source.h"

namespace qs::http {

// What one handshake learned from its certificate source: attached to the connection's SSL object, read by the
// hello callback and, after a failure or a retry, by the TLS step.
struct HandshakeState {
  bool refused = false;
  HandshakeErrc refusal = HandshakeErrc::Other;
  std::string reason;
  std::shared_ptr<ReadySignal> waitFor;  // set when the source asked the handshake to wait
  bool sslv2 = false;
};

class TlsContext {
 public:
  explicit TlsContext(TlsSettings settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  boost::asio::ssl::context& native() { return context_; }
  CertificateSource* source() const { return settings_.certificates.get(); }

  // Links a connection's handshake state to its SSL object for the callbacks.
  static void attach(SSL* ssl, HandshakeState* state);

  // The ALPN choice as one of the offered names; empty when none was agreed.
  static std::string negotiatedProtocol(SSL* ssl);

  // Makes a handshake present `certificate`: its SSL object moves to a context built once for that certificate,
  // which is far cheaper per handshake than loading the certificate and key into the SSL object. False when no
  // such context could be built.
  bool present(SSL* ssl, const std::shared_ptr<const ServedCertificate>& certificate);

 private:
  // A context configured like the main one, holding one certificate; dropped once the certificate is gone.
  struct CertificateContext {
    std::weak_ptr<const ServedCertificate> certificate;
    SSL_CTX* context = nullptr;
  };
  void configure(SSL_CTX* ctx);

  TlsSettings settings_;
  std::mutex contextsMutex_;
  std::unordered_map<const ServedCertificate*, CertificateContext> contexts_;
  std::vector<unsigned char> alpnWire_;  // the offered list in ALPN's wire form
  boost::asio::ssl::context context_;
};

}  // namespace qs::http
