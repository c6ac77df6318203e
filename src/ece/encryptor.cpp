#include "ece/encryptor.h"

#include <algorithm>
#include <cstring>

namespace qs::ece {

Result<PayloadWriter> PayloadWriter::make(const Secret& secret, const Salt& salt, std::uint64_t plaintextLength,
                                          PlaintextReader reader) {
  auto keys = deriveRecordKeys(secret, salt);
  if (!keys) return keys.error();
  auto cipher = RecordCipher::make(*keys, RecordCipher::Direction::Seal);
  if (!cipher) return cipher.error();
  return PayloadWriter(std::move(*cipher), salt, plaintextLength, std::move(reader));
}

PayloadWriter::PayloadWriter(RecordCipher cipher, const Salt& salt, std::uint64_t plaintextLength,
                             PlaintextReader reader)
    : cipher_(std::move(cipher)), salt_(salt), plaintextLength_(plaintextLength), reader_(std::move(reader)) {
  plain_.reserve(kRecordPlaintext + 1);
  block_.reserve(kRecordSize);
}

Result<void> PayloadWriter::load(std::uint64_t offset) {
  if (offset < kHeaderSize) {
    block_.assign(salt_.begin(), salt_.end());
    for (int shift = 24; shift >= 0; shift -= 8) block_.push_back(static_cast<std::uint8_t>(kRecordSize >> shift));
    block_.push_back(0);  // no key id
    blockStart_ = 0;
    return {};
  }
  const std::uint64_t k = (offset - kHeaderSize) / kRecordSize;
  const std::uint64_t from = k * kRecordPlaintext;
  const std::uint64_t count = std::min<std::uint64_t>(kRecordPlaintext, plaintextLength_ - from);
  plain_.resize(count + 1);
  if (auto r = reader_(from, std::span(plain_).first(count)); !r) return r;
  plain_[count] = from + count == plaintextLength_ ? 2 : 1;
  block_.resize(plain_.size() + kTagSize);
  if (auto r = cipher_.seal(k, plain_, block_); !r) return r;
  blockStart_ = recordStart(k);
  return {};
}

Result<std::size_t> PayloadWriter::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && position_ < length()) {
    if (block_.empty() || position_ < blockStart_ || position_ >= blockStart_ + block_.size()) {
      if (auto r = load(position_); !r) return r.error();
    }
    const std::size_t at = position_ - blockStart_;
    const std::size_t n = std::min(out.size() - done, block_.size() - at);
    std::memcpy(out.data() + done, block_.data() + at, n);
    done += n;
    position_ += n;
  }
  return done;
}

}  // namespace qs::ece
