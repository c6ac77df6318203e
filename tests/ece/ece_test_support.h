#pragma once
// Payloads made and read whole, for tests of the format.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ece/encryptor.h"
#include "ece/file_header.h"
#include "ece/payload_decoder.h"

namespace qs::ece::testing {

using Bytes = std::vector<std::uint8_t>;

inline Secret fixedSecret(std::uint8_t first = 0) {
  Secret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}
inline Salt fixedSalt() {
  Salt s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0x10 + i);
  return s;
}

inline Bytes patternBytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

inline std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string sha256Hex(const Bytes& b) {
  Bytes digest(32);
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return hex(digest);
}

// The plaintext of a file: its header, then its bytes.
inline Bytes plaintextOf(const FileHeader& header, const Bytes& file) {
  Bytes plain = encodeFileHeader(header).value();
  plain.insert(plain.end(), file.begin(), file.end());
  return plain;
}

inline Bytes encryptWhole(const Secret& secret, const Salt& salt, const Bytes& plain) {
  auto writer = PayloadWriter::make(secret, salt, plain.size(), [&](std::uint64_t at, std::span<std::uint8_t> into) {
                  std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
                  return Result<void>{};
                }).value();
  Bytes payload(writer.length());
  EXPECT_EQ(writer.read(payload).value(), payload.size());
  return payload;
}

struct Decoded {
  Result<void> outcome;
  std::optional<FileHeader> header;
  Bytes file;
};

// Fed in pieces of the given size, as a download hands them on.
inline Decoded decodeWhole(const Secret& secret, const Bytes& payload, std::size_t piece = 7919) {
  Decoded d;
  PayloadDecoder decoder(secret, nullptr, [&](std::span<const std::uint8_t> b) {
    d.file.insert(d.file.end(), b.begin(), b.end());
    return Result<void>{};
  });
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    const std::size_t n = std::min(piece, payload.size() - at);
    if (auto r = decoder.feed(std::span(payload).subspan(at, n)); !r) {
      d.outcome = r;
      d.header = decoder.header();
      return d;
    }
  }
  d.outcome = decoder.finish();
  d.header = decoder.header();
  return d;
}

}  // namespace qs::ece::testing
