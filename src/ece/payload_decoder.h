#pragma once
// A payload turned back into its file header and its file bytes as the payload arrives: the records verify one
// by one, the header must lie in the first record, and the file bytes must add up to the header's size.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/result.h"
#include "ece/decryptor.h"
#include "ece/file_header.h"

namespace qs::ece {

class PayloadDecoder {
 public:
  using HeaderSink = std::function<Result<void>(const FileHeader&)>;
  using BytesSink = std::function<Result<void>(std::span<const std::uint8_t>)>;

  PayloadDecoder(const Secret& secret, HeaderSink onHeader, BytesSink onBytes);

  Result<void> feed(std::span<const std::uint8_t> bytes) { return reader_.feed(bytes, sink_); }
  // The payload is complete: checks its end and the file's length.
  Result<void> finish();

  const std::optional<FileHeader>& header() const { return header_; }
  std::uint64_t consumed() const { return reader_.consumed(); }

 private:
  Result<void> take(std::uint64_t index, std::span<const std::uint8_t> plain);

  PayloadReader reader_;
  HeaderSink onHeader_;
  BytesSink onBytes_;
  RecordSink sink_;
  std::optional<FileHeader> header_;
  std::uint64_t fileBytes_ = 0;
};

// The file header of a payload's first bytes (a preview): the first record must be among them.
Result<FileHeader> previewHeader(const Secret& secret, std::span<const std::uint8_t> firstBytes);

}  // namespace qs::ece
