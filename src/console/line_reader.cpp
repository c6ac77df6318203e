#include "console/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qs::console {

LineReader::LineReader(Source source, std::size_t chunk) : source_(std::move(source)), chunk_(chunk ? chunk : 1) {}

LineReader LineReader::overFd(int fd, std::size_t chunk) {
  return LineReader(
      [fd](char* buf, std::size_t n) -> Result<std::size_t> {
        for (;;) {
          const ssize_t r = ::read(fd, buf, n);
          if (r >= 0) return static_cast<std::size_t>(r);
          if (errno == EINTR) continue;
          return Error{std::error_code(errno, std::generic_category())};
        }
      },
      chunk);
}

LineReader LineReader::overStream(std::istream& in) {
  return LineReader([&in](char* buf, std::size_t n) -> Result<std::size_t> {
    std::streambuf* sb = in.rdbuf();
    std::size_t got = 0;
    while (got < n) {
      const auto c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) break;
      buf[got++] = static_cast<char>(c);
      if (buf[got - 1] == '\n') break;
    }
    if (got == 0 && in.bad()) return Error{ConsoleErrc::ReadFailed};
    return got;
  });
}

std::optional<std::string> LineReader::readLine() {
  if (error_) return std::nullopt;
  std::vector<char> buf(chunk_);
  for (;;) {
    const std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos && lf < kMaxLineBytes) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (pending_.size() >= kMaxLineBytes) {
      error_ = Error{ConsoleErrc::LineTooLong};
      pending_.clear();
      return std::nullopt;
    }
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      std::string line = std::move(pending_);
      pending_.clear();
      if (line.back() == '\r') line.pop_back();
      return line;
    }
    const Result<std::size_t> n = source_(buf.data(), buf.size());
    if (!n) {
      error_ = n.error();
      pending_.clear();
      return std::nullopt;
    }
    if (*n == 0) {
      ended_ = true;
      continue;
    }
    pending_.append(buf.data(), *n);
  }
}

}  // namespace qs::console
