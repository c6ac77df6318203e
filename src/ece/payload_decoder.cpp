#include "ece/payload_decoder.h"

#include <string_view>

#include "ece/ece_errors.h"

namespace qs::ece {

PayloadDecoder::PayloadDecoder(const Secret& secret, HeaderSink onHeader, BytesSink onBytes)
    : reader_(secret), onHeader_(std::move(onHeader)), onBytes_(std::move(onBytes)) {
  sink_ = [this](std::uint64_t index, std::span<const std::uint8_t> plain) { return take(index, plain); };
}

Result<void> PayloadDecoder::take(std::uint64_t index, std::span<const std::uint8_t> plain) {
  if (index == 0) {
    if (plain.size() < 4) return errorWith(EceErrc::BadFileHeader, "not in the first record");
    const std::size_t n = (std::size_t{plain[0]} << 24) | (std::size_t{plain[1]} << 16) |
                          (std::size_t{plain[2]} << 8) | plain[3];
    if (n > kLargestFileHeader) return errorWith(EceErrc::BadFileHeader, "longer than 4096 bytes");
    if (plain.size() < 4 + n) return errorWith(EceErrc::BadFileHeader, "not in the first record");
    auto header = parseFileHeaderJson(std::string_view(reinterpret_cast<const char*>(plain.data()) + 4, n));
    if (!header) return header.error();
    header_ = std::move(*header);
    if (onHeader_) {
      if (auto r = onHeader_(*header_); !r) return r;
    }
    plain = plain.subspan(4 + n);
  }
  fileBytes_ += plain.size();
  if (fileBytes_ > header_->size) return errorWith(EceErrc::SizeMismatch, "more bytes than the header gives");
  if (plain.empty() || !onBytes_) return {};
  return onBytes_(plain);
}

Result<void> PayloadDecoder::finish() {
  if (auto r = reader_.finish(sink_); !r) return r;
  if (fileBytes_ != header_->size) return Error{EceErrc::SizeMismatch};
  return {};
}

Result<FileHeader> previewHeader(const Secret& secret, std::span<const std::uint8_t> firstBytes) {
  PayloadDecoder decoder(secret, nullptr, nullptr);
  if (auto r = decoder.feed(firstBytes); !r) return r.error();
  // A payload shorter than the preview came whole: it must end properly. A longer one must have shown its
  // first record.
  if (firstBytes.size() < kPreviewSize) {
    if (auto r = decoder.finish(); !r) return r.error();
  }
  if (!decoder.header()) return errorWith(EceErrc::BadFileHeader, "the first record is not in the preview");
  return *decoder.header();
}

}  // namespace qs::ece
