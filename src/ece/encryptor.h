#pragma once
// The payload of a plaintext, produced in order from any offset: the header, then record after record, each
// sealed only when it is read. The same secret and salt give the same bytes, so an upload that resumes at an
// offset sends exactly what it would have sent the first time. Holds one record, whatever the length.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/result.h"
#include "ece/layout.h"
#include "ece/record_cipher.h"

namespace qs::ece {

// Fills into with the plaintext bytes starting at offset (never past the plaintext's end).
using PlaintextReader = std::function<Result<void>(std::uint64_t offset, std::span<std::uint8_t> into)>;

class PayloadWriter {
 public:
  static Result<PayloadWriter> make(const Secret& secret, const Salt& salt, std::uint64_t plaintextLength,
                                    PlaintextReader reader);

  std::uint64_t length() const { return payloadLength(plaintextLength_); }
  std::uint64_t position() const { return position_; }
  // The next read starts at offset (at most length()).
  void seek(std::uint64_t offset) { position_ = offset; }
  // Up to out.size() bytes from position(); 0 only at the end.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  PayloadWriter(RecordCipher cipher, const Salt& salt, std::uint64_t plaintextLength, PlaintextReader reader);
  Result<void> load(std::uint64_t offset);  // the block (header or record) holding offset

  RecordCipher cipher_;
  Salt salt_;
  std::uint64_t plaintextLength_;
  PlaintextReader reader_;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> plain_;
  std::vector<std::uint8_t> block_;
  std::uint64_t blockStart_ = 0;
};

}  // namespace qs::ece
