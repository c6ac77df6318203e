#pragma once
// The TLS context of an HTTPS server, one builder for every TLS mode: TLS 1.2 and newer, forward-secret AEAD
// ciphers for TLS 1.2, the offered application protocols, and the certificate chosen per handshake by the
// mode's certificate source.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/http/certificate_source.h"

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
  boost::asio::ssl::context& native() { return context_; }

  // Links a connection's handshake state to its SSL object for the callbacks.
  static void attach(SSL* ssl, HandshakeState* state);

  // The ALPN choice as one of the offered names; empty when none was agreed.
  static std::string negotiatedProtocol(SSL* ssl);

 private:
  TlsSettings settings_;
  std::vector<unsigned char> alpnWire_;  // the offered list in ALPN's wire form
  boost::asio::ssl::context context_;
};

}  // namespace qs::http
