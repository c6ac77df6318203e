#include "ece/keys.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "ece/ece_errors.h"
#include "ece/link.h"

namespace qs::ece {

namespace {

Error opensslFailure(std::string_view what) {
  const unsigned long e = ERR_get_error();
  char text[256] = "unknown";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  return errorWith(EceErrc::Crypto, std::string(what) + ": " + text);
}

}  // namespace

Result<void> hkdfSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info,
                        std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return opensslFailure("HKDF");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return opensslFailure("HKDF");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  // Left out when empty: OpenSSL then uses the hash length of zeros, which is what an empty salt means.
  if (!salt.empty())
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return opensslFailure("HKDF");
  return {};
}

Result<RecordKeys> deriveRecordKeys(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt) {
  using namespace std::string_view_literals;
  RecordKeys keys;
  if (auto r = hkdfSha256(salt, secret, "Content-Encoding: aes128gcm\0"sv, keys.cek); !r) return r.error();
  if (auto r = hkdfSha256(salt, secret, "Content-Encoding: nonce\0"sv, keys.nonce); !r) return r.error();
  return keys;
}

std::array<std::uint8_t, 12> recordNonce(const std::array<std::uint8_t, 12>& base, std::uint64_t i) {
  std::array<std::uint8_t, 12> nonce = base;
  for (int b = 0; b < 8; ++b) nonce[11 - b] ^= static_cast<std::uint8_t>(i >> (8 * b));
  return nonce;
}

Result<std::string> transferToken(const Secret& secret) {
  std::array<std::uint8_t, 16> token{};
  if (auto r = hkdfSha256({}, secret, "quillsparrow token v1", token); !r) return r.error();
  return base64Url(token);
}

}  // namespace qs::ece
