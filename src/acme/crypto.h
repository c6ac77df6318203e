#pragma once
// The account key and the JSON Web Signatures made with it (ES256 over P-256), and the small encodings
// they need. Nothing here logs, and no error text ever carries key material.
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "acme/acme_client.h"  // AcmeErrc

namespace qs::acme {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// base64url without padding, as JWS encodes every part (RFC 7515).
std::string base64url(std::span<const std::uint8_t> bytes);
std::string base64url(std::string_view bytes);
std::string sha256(std::string_view bytes);  // the 32 raw digest bytes

Pkey generateP256Key();
std::string privateKeyPem(EVP_PKEY* key);     // unencrypted PKCS#8
Pkey p256KeyFromPem(const std::string& pem);  // null unless the text holds an EC P-256 private key

// The account key kept in `file`: read when it exists, otherwise made and written (0600, temporary file,
// fsync, rename) so a crash never leaves half a key behind. A file that exists but holds no P-256 key is
// reported as KeyStore and left as it is.
Result<Pkey> loadOrCreateAccountKey(const std::filesystem::path& file);

// {"crv":"P-256","kty":"EC","x":...,"y":...}: members in this order, no spaces, coordinates 32 bytes each.
std::string jwkJson(EVP_PKEY* key);
// RFC 7638: base64url(SHA-256(jwkJson)).
std::string jwkThumbprint(EVP_PKEY* key);

// A flattened JWS ({"protected","payload","signature"}) with alg ES256 and the raw 64-byte r||s signature.
// `protectedJson` is the protected header as JSON text; `payload` is sent as is ("" for POST-as-GET).
std::string signJws(EVP_PKEY* key, const std::string& protectedJson, const std::string& payload);

}  // namespace qs::acme
