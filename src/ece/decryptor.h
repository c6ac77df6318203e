#pragma once
// Reads any RFC 8188 "aes128gcm" payload as its bytes arrive, in pieces of any size, and hands on each record's
// plaintext once it has verified. Holds one record (at most kLargestRecordSize bytes), whatever the length.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "ece/layout.h"
#include "ece/record_cipher.h"

namespace qs::ece {

// A verified record's plaintext without its delimiter and padding; index counts records from 0.
using RecordSink = std::function<Result<void>(std::uint64_t index, std::span<const std::uint8_t> plain)>;

class PayloadReader {
 public:
  explicit PayloadReader(const Secret& secret) : secret_(secret) {}

  // The next bytes of the payload. A failure is final: the reader takes nothing more.
  Result<void> feed(std::span<const std::uint8_t> bytes, const RecordSink& sink);
  // The payload has ended: the piece left must be its last record, and the last record must have come.
  Result<void> finish(const RecordSink& sink);

  std::uint64_t consumed() const { return consumed_; }
  bool sawLastRecord() const { return sawLast_; }
  // The record size of the header, once the header has arrived.
  std::optional<std::uint32_t> recordSize() const;

 private:
  Result<void> takeHeader();
  Result<void> openRecord(const RecordSink& sink);

  Secret secret_;
  std::vector<std::uint8_t> header_;
  std::uint32_t rs_ = 0;
  std::optional<RecordCipher> cipher_;
  std::vector<std::uint8_t> sealed_;
  std::vector<std::uint8_t> plain_;
  std::uint64_t index_ = 0;
  std::uint64_t consumed_ = 0;
  bool sawLast_ = false;
  bool failed_ = false;
};

}  // namespace qs::ece
