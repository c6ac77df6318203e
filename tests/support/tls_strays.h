#pragma once
// What the tests of failed TLS handshakes share: the first bytes of clients that fail one (a real ClientHello
// made by OpenSSL in memory, so a test can send all of it, part of it, or one for a name the server does not
// serve; an SSLv2-format hello; plain HTTP), and a certificate source that serves one name alone.
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "http/certificate_source.h"

namespace qs::testing {

// The ClientHello OpenSSL sends first as a client offering up to maxVersion, with SNI serverName (none when
// empty).
inline std::string clientHello(const std::string& serverName, int maxVersion = TLS1_3_VERSION) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  if (maxVersion < TLS1_2_VERSION) {
    SSL_CTX_set_min_proto_version(ctx.get(), maxVersion);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");  // older versions are off at the default level
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the SSL object owns both from here
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());  // stops at once: it waits for the server's answer
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  if (size <= 0) throw std::runtime_error("no ClientHello was written");
  return std::string(data, static_cast<std::size_t>(size));
}

// An SSLv2-format CLIENT-HELLO (version 0x0002): record header 80 2e, message 01, the version, the lengths of the
// cipher specs (21), the session id (0) and the challenge (16), then seven cipher specs and the challenge.
inline std::string sslv2Hello() {
  static const unsigned char kBytes[] = {0x80, 0x2e, 0x01, 0x00, 0x02, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10, 0x07,
                                         0x00, 0xc0, 0x05, 0x00, 0x80, 0x03, 0x00, 0x80, 0x01, 0x00, 0x80, 0x06,
                                         0x00, 0x40, 0x04, 0x00, 0x80, 0x02, 0x00, 0x80, 0x11, 0x22, 0x33, 0x44,
                                         0x55, 0x66, 0x77, 0x88, 0x99, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

inline const std::string kPlainHttpGet = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Serves localhost alone, as the automatic mode serves its domain: any other name, and a hello without one, is
// refused as a name it does not serve.
class LocalhostOnly final : public http::CertificateSource {
 public:
  explicit LocalhostOnly(std::shared_ptr<const http::ServedCertificate> certificate)
      : certificate_(std::move(certificate)) {}
  http::CertificateChoice choose(const http::ClientHello& hello) override {
    if (hello.serverName == "localhost") return http::CertificateChoice::serve(certificate_);
    return http::CertificateChoice::refuse(http::HandshakeErrc::UnknownServerName,
                                           "host \"" + hello.serverName + "\" is not served here");
  }

 private:
  std::shared_ptr<const http::ServedCertificate> certificate_;
};

}  // namespace qs::testing
