#pragma once
// Where things are in a payload written by this library: RFC 8188 "aes128gcm" with a record size of 65,536, an
// empty key id and no padding, so every record but the last holds exactly kRecordPlaintext bytes.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qs::ece {

inline constexpr std::size_t kSecretSize = 16;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::uint32_t kRecordSize = 65536;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kHeaderSize = kSaltSize + 4 + 1;                // salt, rs, idlen = 0
inline constexpr std::size_t kRecordPlaintext = kRecordSize - kTagSize - 1;  // 65,519: one delimiter byte
inline constexpr std::uint32_t kLargestRecordSize = 16u << 20;               // what a decoder buffers at most
inline constexpr std::size_t kPreviewSize = 65664;                           // what the server's preview sends

using Secret = std::array<std::uint8_t, kSecretSize>;
using Salt = std::array<std::uint8_t, kSaltSize>;

// Records of a plaintext of p bytes (p > 0).
constexpr std::uint64_t recordCount(std::uint64_t p) { return (p + kRecordPlaintext - 1) / kRecordPlaintext; }
// The payload's length for a plaintext of p bytes.
constexpr std::uint64_t payloadLength(std::uint64_t p) { return kHeaderSize + p + (kTagSize + 1) * recordCount(p); }
// The payload offset at which record k begins.
constexpr std::uint64_t recordStart(std::uint64_t k) { return kHeaderSize + k * std::uint64_t{kRecordSize}; }

}  // namespace qs::ece
