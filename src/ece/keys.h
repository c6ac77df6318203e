#pragma once
// The keys of a payload and of a transfer, all derived from the link's secret with HKDF-SHA256.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"
#include "ece/layout.h"

namespace qs::ece {

struct RecordKeys {
  std::array<std::uint8_t, 16> cek{};
  std::array<std::uint8_t, 12> nonce{};
};

// HKDF-SHA256 (extract, then expand) into out; an empty salt is the hash length of zeros, as RFC 5869 says.
Result<void> hkdfSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info,
                        std::span<std::uint8_t> out);

// The content key and base nonce of RFC 8188, the secret itself being the input keying material.
Result<RecordKeys> deriveRecordKeys(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt);

// Record i's nonce: the base nonce XOR i as a big-endian number.
std::array<std::uint8_t, 12> recordNonce(const std::array<std::uint8_t, 12>& base, std::uint64_t i);

// The transfer token the server files the payload under: base64url of an HKDF of the secret.
Result<std::string> transferToken(const Secret& secret);

}  // namespace qs::ece
