#pragma once
// Reads the operator's lines. A line ends at a line feed (a carriage return right before it is dropped); a
// last line without a line feed still counts. A line together with its line feed must fit in 64 KiB; a
// longer one stops the reader for good, like any other read failure.
#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "console/console_errors.h"
#include "core/result.h"

namespace qs::console {

class LineReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 65536;  // the line feed included

  // Fills up to n bytes of buf and returns how many (0: end of input), or why it cannot.
  using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

  explicit LineReader(Source source, std::size_t chunk = 4096);
  // Reads fd directly; chunk 1 takes nothing beyond the line it returns.
  static LineReader overFd(int fd, std::size_t chunk = 4096);
  // Takes at most one line per read, so an interactive stream never has to fill a whole chunk.
  static LineReader overStream(std::istream& in);

  // The next line, or nothing at the end of input or after a failure. Not thread-safe.
  std::optional<std::string> readLine();
  // Why reading stopped, when it was not the end of input.
  const std::optional<Error>& error() const { return error_; }

 private:
  Source source_;
  std::size_t chunk_;
  std::string pending_;
  bool ended_ = false;
  std::optional<Error> error_;
};

}  // namespace qs::console
