#pragma once
// The certificates and requests the ACME flow makes: the tls-alpn-01 validation certificate and the CSR
// sent at finalize, each for a fresh P-256 key.
#include <string>

#include "acme/crypto.h"
#include "core/result.h"

namespace qs::acme {

struct CertificateAndKey {
  std::string certPem;
  std::string keyPem;
};

// RFC 8737: self-signed, a fresh P-256 key, subjectAltName dNSName = domain and the critical
// id-pe-acmeIdentifier extension holding the DER OCTET STRING of SHA-256(keyAuthorization). KeyStore when
// OpenSSL cannot make it.
Result<CertificateAndKey> makeTlsAlpn01Certificate(const std::string& domain, const std::string& keyAuthorization);

// A DER certificate signing request for `key` with subjectAltName dNSName = domain (subject left empty);
// KeyStore when there is no key or OpenSSL cannot make it.
Result<std::string> makeCsrDer(const std::string& domain, EVP_PKEY* key);

// The first certificate of a PEM chain carries `key`'s public key.
bool chainLeafMatchesKey(const std::string& chainPem, EVP_PKEY* key);

}  // namespace qs::acme
