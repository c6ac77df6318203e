#pragma once
// The resumable endpoint's fields: what its requests carry and what its answers say, as plain functions.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/endpoints.h"

namespace qs::transfer {

inline constexpr std::string_view kTusVersion = "1.0.0";
inline constexpr std::string_view kTusExtensions = "creation,creation-with-upload,termination,expiration";
inline constexpr std::string_view kTusPath = "/upload/tus";
inline constexpr std::string_view kOffsetStream = "application/offset+octet-stream";

// The token an Upload-Metadata field carries under the key "token" (its value base64), trimmed. The field is
// comma-separated pairs of a key and a base64 value after a space; a value may be left off with its space.
// Missing: no such key, or an empty value. Malformed: the token's value does not decode. Invalid: another pair
// breaks the format (an empty key, a key twice, a value that does not decode).
struct MetadataToken {
  enum class State { Missing, Malformed, Invalid, Present } state = State::Missing;
  std::string token;
};
MetadataToken tokenFromMetadata(std::string_view metadata);

// A field of decimal digits alone (Upload-Length, Upload-Offset), as a number that fits 64 bits.
std::optional<std::uint64_t> parseCount(std::string_view text);

// The media type of a Content-Type field without its parameters, matched without regard to case.
bool isOffsetStream(const std::string* contentType);

// The method a request stands for: X-HTTP-Method-Override when present (for clients whose environment cannot
// send PATCH or DELETE), else its own.
std::string_view effectiveMethod(const http::Request& request);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

// text with every occurrence of the upload id masked, for a log line that names a path or an error about it.
std::string maskUploadId(std::string text, const std::string& id);

// A fresh upload id: 128 bits of the random source in hex.
std::string newUploadId(const RandomBytes& random);

}  // namespace qs::transfer
