#pragma once
// Streaming reader of multipart/form-data request bodies (RFC 7578 on top of RFC 2046).
//
// Kept free of Asio, Beast and the event log so that the fuzz target and the table tests build it alone.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"
#include "core/result.h"

namespace qs::transfer {

// Why a multipart form could not be read. Where the failure has particulars (the bad header line, the
// limit crossed), the Error's detail is the message followed by them.
enum class MultipartErrc {
  NotFormData = 1,        // the request's Content-Type names another media type
  MalformedParameters,    // the Content-Type's parameter list does not parse
  NoBoundary,             // no boundary parameter, or an empty one
  InvalidBoundary,        // over 70 bytes, ending in a space, or not printable ASCII
  MalformedHeaderLine,    // a part header line that is not a field
  MalformedDisposition,   // a Content-Disposition value that does not parse
  BareLf,                 // a boundary line ending in LF alone
  MalformedBoundaryLine,  // something other than padding or a line end after a boundary
  TooLarge,               // too many parts, a header block or the form's fields over their budget
  NoParts,                // the body ended before its first boundary
  EofInData,              // the body ended inside a part's data
  EofInHeaders,           // the body ended inside a part's header block
  EofInBoundary,          // the body ended inside a boundary line
};

}  // namespace qs::transfer

QS_ERROR_CODE_ENUM(qs::transfer, MultipartErrc);

namespace qs::transfer {

// The boundary of a multipart/form-data Content-Type value. The media type and parameter names match
// case-insensitively; the boundary may be quoted. Errors: NotFormData, MalformedParameters, NoBoundary and
// InvalidBoundary, each with its code's message as its text.
Result<std::string> boundaryFromContentType(std::string_view contentType);

// What the part headers say about one part. `filename` is set whenever the parameter is present, even empty.
// `name` is empty when the part has no Content-Disposition "form-data" with a name; `contentType` is the
// part's Content-Type header as sent (surrounding white space removed), empty when absent.
struct PartInfo {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
};

// Push parser: bytes go in through feed() in pieces split anywhere, events come out through the Sink in order
// onPartBegin, onPartData*, onPartEnd for each part. Memory stays bounded whatever the part sizes: part data is
// handed on as it arrives, only the header block of the current part (at most maxPartHeaderBytes) is buffered.
//
// Line endings must be CRLF. A boundary line ending in a bare LF is refused with its own error rather than
// switching to LF mode, because a payload of a CRLF body may legitimately contain "\n--boundary".
// The preamble before the first boundary and the epilogue after the closing one are skipped; spaces and tabs
// after a boundary are accepted as transport padding. "\r\n--boundary" followed by anything other than padding,
// a line end or "--" is part data, not a delimiter. Not thread-safe; one parser per request.
class MultipartParser {
 public:
  struct Limits {
    std::size_t maxPartHeaderBytes = 16 * 1024;  // one part's header block, blank line included
    std::size_t maxParts = 1000;
  };
  struct Sink {
    // Each returns success to go on, or an error that stops the parse (reported by feed() as it is). An
    // unset function counts as "go on".
    std::function<Result<void>(const PartInfo&)> onPartBegin;
    std::function<Result<void>(std::span<const char>)> onPartData;  // never empty
    std::function<Result<void>()> onPartEnd;
  };

  // The boundary comes from boundaryFromContentType (non-empty, no CR or LF).
  MultipartParser(std::string boundary, Sink sink);
  MultipartParser(std::string boundary, Sink sink, Limits limits);

  // Fails on malformed input (a MultipartErrc) or with a sink's error. Sticky: once failed, every later call
  // returns the same error.
  Result<void> feed(std::span<const char> data);
  // At the end of the body: an error unless the closing boundary was seen. A part cut off by the end of the
  // body gets no onPartEnd.
  Result<void> finish();
  bool complete() const;  // closing boundary seen

 private:
  enum class State { Preamble, Data, BoundaryPadding, BoundaryLf, Headers, Done, Failed };

  Result<void> fail(Error error);
  Result<void> scanForDelimiter(std::span<const char> data, std::size_t& i);
  Result<void> afterBoundaryLine(char c);
  Result<void> startPart();
  Result<void> emitData(std::span<const char> bytes);
  Result<void> abandonMatch();

  Sink sink_;
  Limits limits_;
  // "\r\n--" + boundary + "--": the delimiter and, with the last two bytes, the close delimiter. Bytes of a
  // partial match are always a prefix of it, so a match that turns out to be data is re-emitted from here and
  // nothing of the input needs to be held back.
  std::string closeDelimiter_;
  std::size_t delimiterSize_;
  std::size_t matched_ = 2;         // bytes of closeDelimiter_ matched so far
  std::size_t virtualPrefix_ = 2;   // leading bytes of the match that were implied, not received
  bool boundaryFromData_ = false;   // the boundary being read ended a part (not found in the preamble)
  State state_ = State::Preamble;
  std::string headers_;
  std::size_t parts_ = 0;
  Result<void> outcome_;  // the error once failed (State::Failed), sticky
};

}  // namespace qs::transfer
