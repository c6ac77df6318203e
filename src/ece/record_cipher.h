#pragma once
// AES-128-GCM over one record at a time, the key set once and only the nonce changing between records.
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "ece/keys.h"

struct evp_cipher_ctx_st;

namespace qs::ece {

class RecordCipher {
 public:
  enum class Direction { Seal, Open };
  static Result<RecordCipher> make(const RecordKeys& keys, Direction direction);

  // Record i: out gets the ciphertext of plain followed by the 16-byte tag (out.size() == plain.size() + 16).
  Result<void> seal(std::uint64_t i, std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
  // Record i: out gets the plaintext of sealed without its tag (out.size() == sealed.size() - 16); an
  // Authentication error when the tag does not verify, and then out holds nothing to use.
  Result<void> open(std::uint64_t i, std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* c) const;
  };
  RecordCipher(std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx, const RecordKeys& keys);
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  std::array<std::uint8_t, 12> nonce_{};
};

}  // namespace qs::ece
