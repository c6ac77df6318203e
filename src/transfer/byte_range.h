#pragma once
// A download's one byte range: what the Range and If-Range fields of a GET ask of a stored payload, and the
// strong tag that names the payload to a client resuming it. Pure functions, no I/O.
#include <cstdint>
#include <string>
#include <string_view>

namespace qs::transfer {

enum class RangeAnswer {
  Whole,          // no range, one the answer ignores (malformed, several, a stale If-Range), or an empty payload
  Part,           // one satisfiable range: 206
  Unsatisfiable,  // one range that starts at or beyond the end: 416
};

struct RangeDecision {
  RangeAnswer answer = RangeAnswer::Whole;
  std::uint64_t first = 0;  // the part's first and last byte, inclusive
  std::uint64_t last = 0;
};

// range and ifRange: the fields' values, nullptr when absent. tag: the payload's current entity tag as
// payloadTag gives it.
RangeDecision decideRange(const std::string* range, const std::string* ifRange, std::string_view tag,
                          std::uint64_t size);

// A strong entity tag (quoted) of the payload stored under this file name with this size. The name is random
// and unrelated to the token, so the tag tells a client nothing about the token or any other transfer.
std::string payloadTag(std::string_view storedName, std::uint64_t size);

// "bytes 0-99/1000" of a part.
std::string contentRange(const RangeDecision& part, std::uint64_t size);

}  // namespace qs::transfer
