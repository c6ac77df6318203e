#pragma once
// Operator input is UTF-8: German commands arrive with umlauts in either letter case, and terminals may send
// non-ASCII blanks. These helpers lower-case and split such text; bytes that are not valid UTF-8 pass through
// unchanged. Pure and thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace qs {

// Unicode simple lower-casing, so "LÖSCHEN" becomes "löschen".
std::string lowerUnicode(std::string_view text);
// White space as Unicode defines it (ASCII blanks and controls, NEL, no-break and typographic spaces).
bool isUnicodeSpace(char32_t codePoint);
std::string_view trimUnicodeSpace(std::string_view text);
// The byte length of the well-formed UTF-8 sequence that starts text (1 to 4); 0 when it is malformed,
// overlong, a surrogate or beyond U+10FFFF, or text is empty.
std::size_t utf8SequenceLength(std::string_view text);
bool isValidUtf8(std::string_view text);
// The words of text, separated by runs of white space; views into text.
std::vector<std::string_view> splitUnicodeWords(std::string_view text);

// Characters (code points) of text; a byte that is not part of valid UTF-8 counts as one.
std::size_t characterCount(std::string_view text);
// text left-aligned in a column of at least width characters, as a console table needs (printf's widths
// count bytes); longer text is kept whole.
std::string padRight(std::string_view text, std::size_t width);

}  // namespace qs
