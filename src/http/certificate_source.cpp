#include "http/certificate_source.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qs::http {

namespace {

// An encrypted key would make OpenSSL ask for its pass phrase on the terminal and stall the start; a server
// without an operator at hand refuses such a key instead. The read fails outright ("interrupted or
// cancelled"): given an empty pass phrase instead, OpenSSL decrypts the key with it, and one key in 256 then
// passes the padding check and fails later as a damaged structure, under another reason.
int noPassphrase(char*, int, int, void*) { return -1; }

// "<what> <where>: <OpenSSL's reason>", the text the error is reported with.
Error openSSLError(CertificateErrc code, const std::string& where) {
  std::string what(errorMessage(code));
  if (code == CertificateErrc::KeyMismatch) what += " in";
  // The oldest queued error names the cause ("no start line", "key values mismatch"); the later ones only the
  // callers.
  const unsigned long e = ERR_peek_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  std::string text = reason ? reason : (e ? "error code " + std::to_string(e) : "unknown error");
  ERR_clear_error();
  return Error{code, what + " " + where + ": " + text};
}

}  // namespace

const char* errorCategoryName(HandshakeErrc) { return "tls.handshake"; }
const char* errorCategoryName(CertificateErrc) { return "tls.certificate"; }

std::string_view errorMessage(CertificateErrc e) {
  switch (e) {
    case CertificateErrc::CertificateUnreadable: return "tls: failed to load certificate";
    case CertificateErrc::KeyUnreadable: return "tls: failed to load private key";
    case CertificateErrc::KeyMismatch: return "tls: private key does not match public key";
  }
  return "tls: failed to load certificate";
}

std::string_view errorMessage(HandshakeErrc e) {
  switch (e) {
    case HandshakeErrc::UnknownServerName: return "server name not served";
    case HandshakeErrc::SSLv2Probe: return "SSLv2 hello";
    case HandshakeErrc::PlainHttp: return "not a TLS handshake";
    case HandshakeErrc::PeerClosed: return "peer closed the connection during the handshake";
    case HandshakeErrc::NoCertificate: return "no certificate to present";
    case HandshakeErrc::Other: break;
  }
  return "TLS handshake failed";
}

ServedCertificate::~ServedCertificate() {
  X509_free(leaf_);
  EVP_PKEY_free(key_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
}

Result<std::shared_ptr<const ServedCertificate>> ServedCertificate::fromFiles(const std::string& certFile,
                                                                             const std::string& keyFile) {
  // Loaded through a context of its own, so the files are read and checked exactly as a server context would
  // (chain order, key match) and the errors name the same causes.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return openSSLError(CertificateErrc::CertificateUnreadable, certFile);
  SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1)
    return openSSLError(CertificateErrc::CertificateUnreadable, certFile);
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return openSSLError(CertificateErrc::KeyUnreadable, keyFile);
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return openSSLError(CertificateErrc::KeyMismatch, certFile);
  X509* leaf = SSL_CTX_get0_certificate(ctx.get());
  EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx.get());
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(ctx.get(), &chain);
  X509_up_ref(leaf);
  EVP_PKEY_up_ref(key);
  return std::shared_ptr<const ServedCertificate>(
      new ServedCertificate(leaf, key, chain ? X509_chain_up_ref(chain) : nullptr));
}

Result<std::shared_ptr<const ServedCertificate>> ServedCertificate::fromPem(std::string_view chainPem,
                                                                           std::string_view keyPem) {
  struct ChainFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
  };
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())),
                                                  BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      certs ? PEM_read_bio_X509_AUX(certs.get(), nullptr, noPassphrase, nullptr) : nullptr, X509_free);
  if (!leaf) return openSSLError(CertificateErrc::CertificateUnreadable, "(memory)");
  std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
  if (!chain) return openSSLError(CertificateErrc::CertificateUnreadable, "(memory)");
  while (X509* next = PEM_read_bio_X509(certs.get(), nullptr, noPassphrase, nullptr)) {
    if (!sk_X509_push(chain.get(), next)) {
      X509_free(next);
      return openSSLError(CertificateErrc::CertificateUnreadable, "(memory)");
    }
  }
  // The end of the text reads as "no start line"; anything else is a broken certificate in the chain, which a
  // client would fail to verify.
  const unsigned long last = ERR_peek_last_error();
  if (last && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    return openSSLError(CertificateErrc::CertificateUnreadable, "(memory)");
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> keyText(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                    BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      keyText ? PEM_read_bio_PrivateKey(keyText.get(), nullptr, noPassphrase, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return openSSLError(CertificateErrc::KeyUnreadable, "(memory)");
  if (X509_check_private_key(leaf.get(), key.get()) != 1)
    return openSSLError(CertificateErrc::KeyMismatch, "(memory)");
  // What a server context would refuse (a key too weak for the security level, say) is refused now rather than
  // at every handshake.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> trial(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!trial || SSL_CTX_use_cert_and_key(trial.get(), leaf.get(), key.get(), chain.get(), 1) != 1)
    return openSSLError(CertificateErrc::CertificateUnreadable, "(memory)");
  return std::shared_ptr<const ServedCertificate>(new ServedCertificate(leaf.release(), key.release(), chain.release()));
}

bool ClientHello::offers(std::string_view protocol) const {
  for (const std::string& p : protocols)
    if (p == protocol) return true;
  return false;
}

void ReadySignal::fire() {
  std::vector<std::weak_ptr<const Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  for (const auto& weak : waiters)
    if (auto waiter = weak.lock()) (*waiter)();
}

void ReadySignal::onFire(std::weak_ptr<const Waiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      std::erase_if(waiters_, [](const std::weak_ptr<const Waiter>& w) { return w.expired(); });
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  if (auto live = waiter.lock()) (*live)();
}

CertificateChoice CertificateChoice::serve(std::shared_ptr<const ServedCertificate> certificate) {
  CertificateChoice c;
  c.kind = Kind::Serve;
  c.certificate = std::move(certificate);
  return c;
}

CertificateChoice CertificateChoice::refuse(HandshakeErrc kind, std::string reason) {
  CertificateChoice c;
  c.kind = Kind::Refuse;
  c.refusal = kind;
  c.reason = std::move(reason);
  return c;
}

CertificateChoice CertificateChoice::wait(std::shared_ptr<ReadySignal> ready) {
  CertificateChoice c;
  c.kind = Kind::Wait;
  c.ready = std::move(ready);
  return c;
}

FixedCertificateSource::FixedCertificateSource(std::shared_ptr<const ServedCertificate> certificate)
    : current_(std::move(certificate)) {}

void FixedCertificateSource::replace(std::shared_ptr<const ServedCertificate> certificate) {
  current_.store(std::move(certificate));
}

CertificateChoice FixedCertificateSource::choose(const ClientHello&) { return CertificateChoice::serve(current_.load()); }

}  // namespace qs::http
