#include "ece/record_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "ece/ece_errors.h"

namespace qs::ece {

namespace {

Error cryptoFailure(std::string_view what) {
  char text[256] = "unknown";
  if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return errorWith(EceErrc::Crypto, std::string(what) + ": " + text);
}

}  // namespace

void RecordCipher::CtxFree::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

RecordCipher::RecordCipher(std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx, const RecordKeys& keys)
    : ctx_(std::move(ctx)), nonce_(keys.nonce) {}

Result<RecordCipher> RecordCipher::make(const RecordKeys& keys, Direction direction) {
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return cryptoFailure("AES-GCM");
  const int ok = direction == Direction::Seal
                     ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, keys.cek.data(), nullptr)
                     : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, keys.cek.data(), nullptr);
  if (ok != 1) return cryptoFailure("AES-GCM");
  return RecordCipher(std::move(ctx), keys);
}

Result<void> RecordCipher::seal(std::uint64_t i, std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  const auto nonce = recordNonce(nonce_, i);
  int n = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_.get(), out.data() + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) != 1)
    return cryptoFailure("AES-GCM seal");
  return {};
}

Result<void> RecordCipher::open(std::uint64_t i, std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  const auto nonce = recordNonce(nonce_, i);
  const std::size_t length = sealed.size() - 16;
  int n = 0, tail = 0;
  if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx_.get(), out.data(), &n, sealed.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + length)) != 1)
    return cryptoFailure("AES-GCM open");
  if (EVP_DecryptFinal_ex(ctx_.get(), out.data() + n, &tail) != 1) {
    ERR_clear_error();
    return Error{EceErrc::Authentication};
  }
  return {};
}

}  // namespace qs::ece
