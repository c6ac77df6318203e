#include "transfer/multipart.h"

#include "transfer/multipart_scan.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace qs::transfer {

const char* errorCategoryName(MultipartErrc) { return "multipart"; }

std::string_view errorMessage(MultipartErrc e) {
  switch (e) {
    case MultipartErrc::NotFormData: return "request Content-Type isn't multipart/form-data";
    case MultipartErrc::MalformedParameters: return "malformed multipart Content-Type parameters";
    case MultipartErrc::NoBoundary: return "no multipart boundary param in Content-Type";
    case MultipartErrc::InvalidBoundary: return "invalid multipart boundary param in Content-Type";
    case MultipartErrc::MalformedHeaderLine: return "multipart: malformed MIME header line";
    case MultipartErrc::MalformedDisposition: return "multipart: malformed Content-Disposition header";
    case MultipartErrc::BareLf: return "multipart: boundary line ends in a bare LF (CRLF line endings are required)";
    case MultipartErrc::MalformedBoundaryLine: return "multipart: malformed boundary line";
    case MultipartErrc::TooLarge: return "multipart: message too large";
    case MultipartErrc::NoParts: return "multipart: NextPart: EOF";
    case MultipartErrc::EofInData: return "multipart: unexpected EOF in part data (closing boundary missing)";
    case MultipartErrc::EofInHeaders: return "multipart: unexpected EOF in part headers";
    case MultipartErrc::EofInBoundary: return "multipart: unexpected EOF in boundary line";
  }
  return "multipart: failed";
}

namespace {

constexpr std::size_t kMaxBoundaryBytes = 70;  // RFC 2046 caps a boundary at 70 characters
constexpr std::size_t kQuotedErrorBytes = 80;  // how much of a bad header line an error text shows

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmedOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

// Header field names (RFC 7230 tchar).
bool isFieldNameChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// MIME tokens (RFC 2045): printable ASCII except space and tspecials.
bool isMimeTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// A bounded, printable rendering of client bytes for error texts, which end up in the event log.
std::string quotedForError(std::string_view s) {
  std::string out = "\"";
  const std::size_t shown = s.size() < kQuotedErrorBytes ? s.size() : kQuotedErrorBytes;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += s[i];
    } else if (u < 0x20 || u >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += s[i];
    }
  }
  out += '"';
  if (shown < s.size()) out += "...";
  return out;
}

struct HeaderValue {
  std::string value;  // disposition or media type, lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted

  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

class HeaderValueReader {
 public:
  explicit HeaderValueReader(std::string_view s) : s_(s) {}

  // `value *( ";" param )` where value is a token, or "type/subtype" when mediaType is set. Parameter names
  // are unique; a trailing ";" is tolerated because some clients send one.
  std::optional<HeaderValue> read(bool mediaType) {
    HeaderValue out;
    skipOws();
    std::string_view value = token();
    if (value.empty()) return std::nullopt;
    out.value = lowered(value);
    if (mediaType) {
      if (!consume('/')) return std::nullopt;
      std::string_view subtype = token();
      if (subtype.empty()) return std::nullopt;
      out.value += '/';
      out.value += lowered(subtype);
    }
    skipOws();
    while (pos_ < s_.size()) {
      if (!consume(';')) return std::nullopt;
      skipOws();
      if (pos_ == s_.size()) break;
      std::string name = lowered(token());
      if (name.empty()) return std::nullopt;
      skipOws();
      if (!consume('=')) return std::nullopt;
      skipOws();
      std::optional<std::string> v = paramValue();
      if (!v) return std::nullopt;
      if (out.param(name) != nullptr) return std::nullopt;
      out.params.emplace_back(std::move(name), std::move(*v));
      skipOws();
    }
    return out;
  }

 private:
  void skipOws() {
    while (pos_ < s_.size() && isOws(s_[pos_])) ++pos_;
  }
  bool consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string_view token() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && isMimeTokenChar(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  // A token or a quoted string. In a quoted string only \" and \\ are escapes: browsers send Windows paths
  // such as "C:\dir\file.bin" unescaped, and those backslashes are kept as they are.
  std::optional<std::string> paramValue() {
    if (!consume('"')) {
      std::string_view t = token();
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\' && pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\\')) {
        out += s_[pos_++];
      } else {
        out += c;
      }
    }
    return std::nullopt;  // unterminated
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundaryBytes || b.back() == ' ') return false;
  for (char c : b) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return false;
  }
  return true;
}

// Splits a complete header block (ending in the blank line) into the part's description.
Result<PartInfo> parsePartHeaders(std::string_view block) {
  assert(block.size() >= 2 && block.substr(block.size() - 2) == "\r\n");
  block.remove_suffix(2);  // the blank line; every remaining line ends in CRLF

  std::vector<std::pair<std::string_view, std::string>> fields;
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return errorWith(MultipartErrc::MalformedHeaderLine, quotedForError(line));
    }
    if (line.empty()) return errorWith(MultipartErrc::MalformedHeaderLine, "\"\"");
    if (isOws(line.front())) {
      // Obsolete line folding: the line continues the previous field's value.
      if (fields.empty()) return errorWith(MultipartErrc::MalformedHeaderLine, quotedForError(line));
      const std::string_view more = trimmedOws(line);
      if (!more.empty()) {
        if (!fields.back().second.empty()) fields.back().second += ' ';
        fields.back().second += more;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    bool nameOk = colon != std::string_view::npos && !name.empty();
    for (char c : name) nameOk = nameOk && isFieldNameChar(c);
    if (!nameOk) return errorWith(MultipartErrc::MalformedHeaderLine, quotedForError(line));
    fields.emplace_back(name, std::string(trimmedOws(line.substr(colon + 1))));
  }

  PartInfo info;
  const std::string* disposition = nullptr;
  const std::string* contentType = nullptr;
  for (const auto& [name, value] : fields) {  // the first of repeated fields wins
    if (disposition == nullptr && equalsIgnoreCase(name, "Content-Disposition")) disposition = &value;
    if (contentType == nullptr && equalsIgnoreCase(name, "Content-Type")) contentType = &value;
  }
  if (contentType != nullptr) info.contentType = *contentType;
  if (disposition != nullptr) {
    std::optional<HeaderValue> d = HeaderValueReader(*disposition).read(false);
    if (!d) return errorWith(MultipartErrc::MalformedDisposition, quotedForError(*disposition));
    if (d->value == "form-data") {
      if (const std::string* n = d->param("name")) info.name = *n;
      if (const std::string* f = d->param("filename")) info.filename = *f;
    }
  }
  return info;
}

}  // namespace

Result<std::string> boundaryFromContentType(std::string_view contentType) {
  // Read the media type on its own first, so a bad parameter list on a multipart type is not reported
  // as "isn't multipart".
  const std::size_t semicolon = contentType.find(';');
  std::optional<HeaderValue> type = HeaderValueReader(contentType.substr(0, semicolon)).read(true);
  if (!type || type->value != "multipart/form-data") {
    return Error{MultipartErrc::NotFormData};
  }
  std::optional<HeaderValue> full = HeaderValueReader(contentType).read(true);
  if (!full) return Error{MultipartErrc::MalformedParameters};
  const std::string* boundary = full->param("boundary");
  if (boundary == nullptr || boundary->empty()) return Error{MultipartErrc::NoBoundary};
  if (!validBoundary(*boundary)) return Error{MultipartErrc::InvalidBoundary};
  return *boundary;
}

// Two constructors rather than a default argument: a nested struct's member initialisers are not usable in
// a default argument inside the enclosing class.
MultipartParser::MultipartParser(std::string boundary, Sink sink)
    : MultipartParser(std::move(boundary), std::move(sink), Limits{}) {}

MultipartParser::MultipartParser(std::string boundary, Sink sink, Limits limits)
    : sink_(std::move(sink)), limits_(limits), closeDelimiter_("\r\n--" + boundary + "--"),
      delimiterSize_(closeDelimiter_.size() - 2) {
  // The delimiter matcher relies on CR appearing only at the start of the delimiter.
  assert(!boundary.empty() && boundary.find_first_of("\r\n") == std::string::npos);
}

bool MultipartParser::complete() const { return state_ == State::Done; }

Result<void> MultipartParser::fail(Error error) {
  outcome_ = std::move(error);
  state_ = State::Failed;
  return outcome_;
}

Result<void> MultipartParser::emitData(std::span<const char> bytes) {
  if (state_ != State::Data || bytes.empty() || !sink_.onPartData) return {};
  return sink_.onPartData(bytes);
}

// The bytes matched so far were not a delimiter: in a part they are data after all.
Result<void> MultipartParser::abandonMatch() {
  const std::size_t from = virtualPrefix_;
  const std::size_t to = matched_;
  matched_ = 0;
  virtualPrefix_ = 0;
  if (to > from) return emitData(std::span<const char>(closeDelimiter_).subspan(from, to - from));
  return {};
}

// Scans preamble or part data for the next delimiter, handing part data on as it goes. Stops after the input
// or when a delimiter is recognised (the state then says what comes next).
Result<void> MultipartParser::scanForDelimiter(std::span<const char> data, std::size_t& i) {
  const std::size_t n = data.size();
  while (i < n) {
    if (matched_ == 0) {
      // Fast path: a delimiter can only start at a CR whose following bytes, as far as this input goes, spell
      // it. Every other CR is data, so the whole run up to the next such CR is handed on in one piece.
      std::size_t end = n;
      for (std::size_t j = i; j < n;) {
        const std::size_t at = j + findDelimiterStart(data.data() + j, n - j);
        if (at == n) break;
        const std::size_t len = std::min(n - at, delimiterSize_);
        if (std::memcmp(data.data() + at, closeDelimiter_.data(), len) == 0) {
          end = at;
          break;
        }
        j = at + 1;
      }
      if (auto e = emitData(data.subspan(i, end - i)); !e) return e;
      i = end;
      if (end < n) {
        matched_ = 1;
        ++i;
      }
      continue;
    }
    const char c = data[i];
    if (matched_ < delimiterSize_ || matched_ == delimiterSize_ + 1) {
      if (c != closeDelimiter_[matched_]) {
        // Only position 0 of the delimiter holds a CR, so c is the one place a new match can begin.
        if (auto e = abandonMatch(); !e) return e;
        continue;
      }
      ++i;
      if (++matched_ == closeDelimiter_.size()) {
        const bool inPart = state_ == State::Data;
        state_ = State::Done;
        if (inPart && sink_.onPartEnd) return sink_.onPartEnd();
        return {};
      }
      continue;
    }
    // The whole delimiter matched: what follows decides whether it was one.
    if (c == '-') {
      ++matched_;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      boundaryFromData_ = state_ == State::Data;
      state_ = State::BoundaryPadding;  // c is read in that state
      if (boundaryFromData_ && sink_.onPartEnd) return sink_.onPartEnd();
      return {};
    }
    if (auto e = abandonMatch(); !e) return e;
  }
  return {};
}

// A boundary line that goes wrong after the boundary itself: in the preamble it was just preamble text,
// after a part it is an error.
Result<void> MultipartParser::afterBoundaryLine(char c) {
  if (c == '\n') return fail(MultipartErrc::BareLf);
  if (boundaryFromData_) {
    return fail(errorWith(MultipartErrc::MalformedBoundaryLine,
                          "unexpected " + quotedForError(std::string_view(&c, 1)) + " after the boundary"));
  }
  state_ = State::Preamble;
  matched_ = 0;
  virtualPrefix_ = 0;
  return {};
}

Result<void> MultipartParser::startPart() {
  if (parts_ >= limits_.maxParts) {
    return fail(errorWith(MultipartErrc::TooLarge, "more than " + std::to_string(limits_.maxParts) + " parts"));
  }
  ++parts_;
  headers_.clear();
  state_ = State::Headers;
  return {};
}

Result<void> MultipartParser::feed(std::span<const char> data) {
  if (state_ == State::Failed) return outcome_;
  std::size_t i = 0;
  while (i < data.size()) {
    switch (state_) {
      case State::Preamble:
      case State::Data:
        if (auto e = scanForDelimiter(data, i); !e) return fail(std::move(e).error());
        break;
      case State::BoundaryPadding: {
        const char c = data[i];
        if (c == ' ' || c == '\t') {
          ++i;
        } else if (c == '\r') {
          state_ = State::BoundaryLf;
          ++i;
        } else if (auto e = afterBoundaryLine(c); !e) {
          return e;
        }
        break;
      }
      case State::BoundaryLf: {
        const char c = data[i];
        if (c == '\n') {
          ++i;
          if (auto e = startPart(); !e) return e;
        } else if (auto e = afterBoundaryLine(c); !e) {
          return e;
        }
        break;
      }
      case State::Headers: {
        headers_ += data[i++];
        const std::string_view h = headers_;
        if (h.size() > limits_.maxPartHeaderBytes) {
          return fail(errorWith(MultipartErrc::TooLarge,
                                "part header block over " + std::to_string(limits_.maxPartHeaderBytes) + " bytes"));
        }
        if (h == "\r\n" || (h.size() >= 4 && h.substr(h.size() - 4) == "\r\n\r\n")) {
          Result<PartInfo> info = parsePartHeaders(h);
          if (!info) return fail(std::move(info).error());
          headers_.clear();
          state_ = State::Data;
          // The part may be empty with its delimiter right after the blank line, sharing that line's CRLF.
          matched_ = 2;
          virtualPrefix_ = 2;
          if (sink_.onPartBegin) {
            if (auto e = sink_.onPartBegin(*info); !e) return fail(std::move(e).error());
          }
        }
        break;
      }
      case State::Done:  // epilogue
        return {};
      case State::Failed:
        return outcome_;
    }
  }
  return {};
}

Result<void> MultipartParser::finish() {
  switch (state_) {
    case State::Done:
      return {};
    case State::Preamble:
      return fail(MultipartErrc::NoParts);
    case State::Data:
      return fail(MultipartErrc::EofInData);
    case State::Headers:
      return fail(MultipartErrc::EofInHeaders);
    case State::BoundaryPadding:
    case State::BoundaryLf:
      return fail(MultipartErrc::EofInBoundary);
    case State::Failed:
      break;
  }
  return outcome_;
}

}  // namespace qs::transfer
