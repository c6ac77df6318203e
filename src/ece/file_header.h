#pragma once
// The encrypted header at the start of the plaintext: a 4-byte big-endian length, then that many bytes of JSON
// naming the file, its size and its media type.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qs::ece {

inline constexpr std::size_t kLargestFileHeader = 4096;
inline constexpr std::uint64_t kLargestFileSize = (std::uint64_t{1} << 53) - 1;

struct FileHeader {
  std::string name;
  std::uint64_t size = 0;
  std::string type;
  bool operator==(const FileHeader&) const = default;
};

// The length prefix and the compact JSON (name, size, type), bytes that are not UTF-8 in the name replaced.
// A header whose JSON would pass kLargestFileHeader is refused (a name of several kilobytes).
Result<std::vector<std::uint8_t>> encodeFileHeader(const FileHeader& header);

// The JSON text alone (without the length prefix).
Result<FileHeader> parseFileHeaderJson(std::string_view json);

// The name a receiver may write: what follows the last "/" or "\", refused when that is empty, "." or "..", or
// holds a control character.
Result<std::string> localFileName(std::string_view senderName);

}  // namespace qs::ece
