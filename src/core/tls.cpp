#include "core/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>

namespace qs {

bool fileExists(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

CertificatePair findTLSCertificates(const GetEnv& getenv) {
  std::string cert = getenv("SSL_CERT");
  if (cert.empty()) cert = getenv("TLS_CERT");
  std::string key = getenv("SSL_KEY");
  if (key.empty()) key = getenv("TLS_KEY");
  if (!cert.empty() && !key.empty() && fileExists(cert) && fileExists(key)) return {cert, key, true};
  for (const auto& [c, k] : {std::pair{"cert.pem", "key.pem"}, std::pair{"fullchain.pem", "privkey.pem"},
                             std::pair{"server.crt", "server.key"}}) {
    if (fileExists(c) && fileExists(k)) return {c, k, true};
  }
  return {};
}

namespace {
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  static const unsigned char kProtos[] = "\x08" "http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProtos, sizeof kProtos - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN, which means HTTP/1.1
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// An encrypted key would make OpenSSL ask for its pass phrase on the terminal and stall the start; a server
// without an operator at hand refuses such a key instead.
int noPassphrase(char*, int, int, void*) { return 0; }

std::string openSSLError(const char* what, const std::string& file) {
  // The oldest queued error names the cause ("no start line", "bad decrypt"); the later ones only the callers.
  const unsigned long e = ERR_peek_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  std::string text = reason ? reason : (e ? "error code " + std::to_string(e) : "unknown error");
  ERR_clear_error();
  return std::string(what) + " " + file + ": " + text;
}
}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTLSContext(const CertificatePair& pair) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_default_passwd_cb(native, noPassphrase);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, pair.certFile.c_str()) != 1)
    return Error{openSSLError("tls: failed to load certificate", pair.certFile)};
  if (SSL_CTX_use_PrivateKey_file(native, pair.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return Error{openSSLError("tls: failed to load private key", pair.keyFile)};
  if (SSL_CTX_check_private_key(native) != 1)
    return Error{openSSLError("tls: private key does not match public key in", pair.certFile)};
  SSL_CTX_set_alpn_select_cb(native, selectHttp11, nullptr);
  return ctx;
}

}  // namespace qs
