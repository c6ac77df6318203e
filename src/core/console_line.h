#pragma once
// One line the operator entered, split into its words once; every command reads its arguments from it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

// What follows a command's own words: their words as typed, and the same text whole with the white space
// around it removed, for commands that take free text.
struct CommandArgs {
  std::span<const std::string_view> words;
  std::string_view text;
};

class ConsoleLine {
 public:
  // Views text, which must outlive the line.
  explicit ConsoleLine(std::string_view text);

  std::string_view text() const { return text_; }
  // The words as typed, separated by runs of Unicode white space.
  std::span<const std::string_view> words() const { return words_; }
  // The words lower-cased and joined by single blanks: the form commands are matched in.
  const std::string& normalised() const { return normalised_; }
  // The arguments after the first n words, however they are spaced, with the letter case as typed.
  CommandArgs after(std::size_t n) const;

 private:
  std::string_view text_;
  std::vector<std::string_view> words_;
  std::string normalised_;
};

}  // namespace qs
