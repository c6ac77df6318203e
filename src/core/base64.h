#pragma once
// Base64 text of the standard alphabet, as release signatures and upload metadata carry it.
#include <optional>
#include <string>
#include <string_view>

namespace qs {

// White space (line breaks of wrapped text) is skipped and the padding may be left off; nothing when a foreign
// character, data after the padding, or a lone trailing character is met.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace qs
