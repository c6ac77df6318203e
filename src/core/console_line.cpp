#include "core/console_line.h"

#include "core/unicode_text.h"

namespace qs {

ConsoleLine::ConsoleLine(std::string_view text) : text_(text), words_(splitUnicodeWords(text)) {
  // Lower-casing maps each character on its own and never makes or removes white space, so lowering the
  // words one by one gives the words of the lowered line.
  for (std::string_view word : words_) {
    if (!normalised_.empty()) normalised_ += ' ';
    normalised_ += lowerUnicode(word);
  }
}

CommandArgs ConsoleLine::after(std::size_t n) const {
  if (n == 0) return {words_, trimUnicodeSpace(text_)};
  if (words_.size() <= n) return {};
  const std::string_view last = words_[n - 1];
  const std::size_t end = static_cast<std::size_t>(last.data() - text_.data()) + last.size();
  return {std::span<const std::string_view>(words_).subspan(n), trimUnicodeSpace(text_.substr(end))};
}

}  // namespace qs
