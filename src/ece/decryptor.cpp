#include "ece/decryptor.h"

#include <algorithm>

#include "ece/ece_errors.h"

namespace qs::ece {

namespace {
constexpr std::size_t kFixedHeader = kSaltSize + 4 + 1;
}

std::optional<std::uint32_t> PayloadReader::recordSize() const {
  if (rs_ == 0) return std::nullopt;
  return rs_;
}

Result<void> PayloadReader::takeHeader() {
  rs_ = (std::uint32_t{header_[16]} << 24) | (std::uint32_t{header_[17]} << 16) | (std::uint32_t{header_[18]} << 8) |
        header_[19];
  if (rs_ < kTagSize + 2 || rs_ > kLargestRecordSize)
    return errorWith(EceErrc::BadHeader, "record size " + std::to_string(rs_));
  auto keys = deriveRecordKeys(secret_, std::span(header_).first(kSaltSize));
  if (!keys) return keys.error();
  auto cipher = RecordCipher::make(*keys, RecordCipher::Direction::Open);
  if (!cipher) return cipher.error();
  cipher_.emplace(std::move(*cipher));
  sealed_.reserve(rs_);
  plain_.resize(rs_);
  return {};
}

Result<void> PayloadReader::openRecord(const RecordSink& sink) {
  if (sealed_.size() < kTagSize + 1) return Error{EceErrc::Truncated};
  const std::span<std::uint8_t> plain = std::span(plain_).first(sealed_.size() - kTagSize);
  if (auto r = cipher_->open(index_, sealed_, plain); !r) return r;
  std::size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;  // padding
  if (end == 0) return errorWith(EceErrc::BadPadding, "no delimiter");
  const std::uint8_t delimiter = plain[end - 1];
  if (delimiter != 1 && delimiter != 2) return errorWith(EceErrc::BadPadding, "foreign delimiter");
  sawLast_ = delimiter == 2;
  sealed_.clear();
  if (auto r = sink(index_, plain.first(end - 1)); !r) return r;
  ++index_;
  return {};
}

Result<void> PayloadReader::feed(std::span<const std::uint8_t> bytes, const RecordSink& sink) {
  if (failed_) return Error{EceErrc::BadHeader, "the payload was already refused"};
  auto fail = [&](Error e) -> Result<void> {
    failed_ = true;
    return e;
  };
  while (!bytes.empty()) {
    if (!cipher_) {
      const std::size_t want = header_.size() < kFixedHeader ? kFixedHeader : kFixedHeader + header_[20];
      const std::size_t n = std::min(bytes.size(), want - header_.size());
      header_.insert(header_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      consumed_ += n;
      if (header_.size() >= kFixedHeader && header_.size() == kFixedHeader + header_[20]) {
        if (auto r = takeHeader(); !r) return fail(r.error());
      }
      continue;
    }
    if (sawLast_) return fail(Error{EceErrc::TrailingData});
    const std::size_t n = std::min<std::size_t>(bytes.size(), rs_ - sealed_.size());
    sealed_.insert(sealed_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    consumed_ += n;
    if (sealed_.size() == rs_) {
      if (auto r = openRecord(sink); !r) return fail(r.error());
    }
  }
  return {};
}

Result<void> PayloadReader::finish(const RecordSink& sink) {
  if (failed_) return Error{EceErrc::BadHeader, "the payload was already refused"};
  failed_ = true;  // nothing may follow
  if (!cipher_) return errorWith(EceErrc::Truncated, "the header is incomplete");
  if (!sealed_.empty()) {
    if (sawLast_) return Error{EceErrc::TrailingData};
    if (auto r = openRecord(sink); !r) return r;
  }
  if (!sawLast_) return Error{EceErrc::Truncated};
  return {};
}

}  // namespace qs::ece
