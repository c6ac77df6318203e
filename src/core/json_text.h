#pragma once
#include <string>
#include <string_view>

namespace qs {

// A JSON string literal with the escaping our stored files use: control characters, quote and backslash
// escaped, "<", ">", "&", U+2028 and U+2029 written as \u escapes, and invalid UTF-8 replaced by U+FFFD.
std::string jsonQuote(std::string_view s);

// Case-insensitive comparison of JSON keys (ASCII letters only), as the lenient decoders match fields.
bool keyEquals(std::string_view a, std::string_view b);

// The JSON library's error text without its leading id ("[json.exception.parse_error.101] "), which says
// nothing to an operator; other text as it is.
std::string_view withoutJsonExceptionId(std::string_view what);

}  // namespace qs
