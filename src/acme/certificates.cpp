#include "acme/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "acme/failure.h"

namespace qs::acme {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct OctetFree {
  void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct ObjFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ExtStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

// subjectAltName with one dNSName, built from parts so no character of the name is read as syntax.
std::unique_ptr<X509_EXTENSION, ExtFree> subjectAltName(const std::string& domain) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(GENERAL_NAMES_new());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!names || !name || !text || ASN1_STRING_set(text, domain.data(), static_cast<int>(domain.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    return nullptr;
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  sk_GENERAL_NAME_push(names.get(), name);
  return std::unique_ptr<X509_EXTENSION, ExtFree>(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
}

std::unique_ptr<X509_EXTENSION, ExtFree> acmeIdentifier(const std::string& keyAuthorization) {
  const std::string digest = sha256(keyAuthorization);
  std::unique_ptr<ASN1_OCTET_STRING, OctetFree> inner(ASN1_OCTET_STRING_new());
  if (!inner || ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(digest.data()),
                                      static_cast<int>(digest.size())) != 1)
    return nullptr;
  // The extension's value is itself the DER of an OCTET STRING: 04 20 and the 32 digest bytes.
  unsigned char* der = nullptr;
  const int derLen = i2d_ASN1_OCTET_STRING(inner.get(), &der);
  if (derLen <= 0) return nullptr;
  std::unique_ptr<ASN1_OCTET_STRING, OctetFree> outer(ASN1_OCTET_STRING_new());
  const bool set = outer && ASN1_OCTET_STRING_set(outer.get(), der, derLen) == 1;
  OPENSSL_free(der);
  std::unique_ptr<ASN1_OBJECT, ObjFree> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  if (!set || !oid) return nullptr;
  return std::unique_ptr<X509_EXTENSION, ExtFree>(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1 /* critical */, outer.get()));
}

std::string certificatePem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

Result<CertificateAndKey> makeTlsAlpn01Certificate(const std::string& domain, const std::string& keyAuthorization) {
  const auto unmade = [] { return failure(AcmeErrc::KeyStore, "could not make the tls-alpn-01 certificate"); };
  Pkey key = generateP256Key();
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) return unmade();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return unmade();
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serialBn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  auto san = subjectAltName(domain);
  auto ident = acmeIdentifier(keyAuthorization);
  if (!serialBn || !san || !ident) return unmade();
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A common name holds at most 64 characters; the subjectAltName is what the validator reads.
  if (domain.size() <= 64)
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1,
                               0);
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serialBn.get(), X509_get_serialNumber(cert.get())) ||
      X509_set_issuer_name(cert.get(), name) != 1 || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_add_ext(cert.get(), san.get(), -1) != 1 || X509_add_ext(cert.get(), ident.get(), -1) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return unmade();
  CertificateAndKey out{certificatePem(cert.get()), privateKeyPem(key.get())};
  if (out.certPem.empty() || out.keyPem.empty()) return unmade();
  return out;
}

Result<std::string> makeCsrDer(const std::string& domain, EVP_PKEY* key) {
  const auto unmade = [] { return failure(AcmeErrc::KeyStore, "could not make the certificate request"); };
  if (!key) return unmade();
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree> exts(sk_X509_EXTENSION_new_null());
  auto san = subjectAltName(domain);
  if (!req || !exts || !san) return unmade();
  sk_X509_EXTENSION_push(exts.get(), san.release());
  if (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return unmade();
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return unmade();
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool chainLeafMatchesKey(const std::string& chainPem, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  if (!bio) return false;
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return false;
  EVP_PKEY* leafKey = X509_get0_pubkey(leaf.get());
  return leafKey && EVP_PKEY_eq(leafKey, key) == 1;
}

}  // namespace qs::acme
