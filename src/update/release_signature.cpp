#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base64.h"
#include "update/update.h"
#include "update/update_errc.h"

namespace qs::update {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey noKey() { return PKey(nullptr, EVP_PKEY_free); }

PKey parsePublicKey(std::string_view text) {
  const std::string_view trimmedText = [&] {
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
  }();
  PKey key = noKey();
  if (trimmedText.starts_with("-----BEGIN")) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(trimmedText.data(), static_cast<int>(trimmedText.size())), BIO_free);
    if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  } else if (auto raw = decodeBase64(trimmedText)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
    if (raw->size() == 32) {
      key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, raw->size()));
    } else {
      const unsigned char* p = bytes;
      key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(raw->size())));
      if (key && p != bytes + raw->size()) key.reset();
    }
  }
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

}  // namespace

Result<void> verifyReleaseSignature(std::string_view publicKey, std::string_view signatureBase64,
                                    std::string_view data) {
  // Failed parses leave entries on this thread's OpenSSL error queue; the TLS code on the same thread must
  // not mistake them for its own.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clearErrors;
  if (publicKey.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{UpdateErrc::NoReleaseKey};
  const PKey key = parsePublicKey(publicKey);
  if (!key) return Error{UpdateErrc::ReleaseKeyInvalid};
  if (signatureBase64.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{UpdateErrc::NoSignature};
  const auto signature = decodeBase64(signatureBase64);
  if (!signature || signature->size() != 64) return Error{UpdateErrc::SignatureInvalid};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs the message itself: no digest is named, and the whole message goes in one call.
  const bool verified =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (!verified) return Error{UpdateErrc::SignatureMismatch};
  return {};
}

}  // namespace qs::update
