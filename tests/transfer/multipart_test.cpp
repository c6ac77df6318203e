/*
 * Feeds hand-built multipart bodies to MultipartParser and compares the part events, error text
 * and completion state with what each body should give. Recorder turns the sink's callbacks into
 * Part values, parseInPieces() cuts a body at chosen offsets and gathers an Outcome from it, and
 * the table tests compare a whole parse with a byte-by-byte one, so a result that depends on where
 * the input was split shows up. Tests of sticky errors, early completion and prompt delivery build
 * their own sinks and call feed() and finish() directly. The Content-Type tests go through
 * boundaryFromContentType() and need no parser.
 */
#include "transfer/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace qs::transfer {
namespace {

using namespace std::string_literals;  // bodies hold NUL bytes

// Many bodies below spell "--boundary" out in their literals, and near-delimiters such as
// "--boundar" and "--boundarx" are built around it, so changing this value means changing them
// too. kClose is initialised from it and has to stay below it in the file.
const std::string kBoundary = "boundary";

// The span does not own its bytes: a temporary string passed through here lives until the end of
// the full expression, which covers the feed() call it is written in. A literal loses its
// terminating NUL on the way, because string_view measures it first.
std::span<const char> bytes(std::string_view s) { return {s.data(), s.size()}; }

// The text a call failed with, nothing when it succeeded.
std::optional<std::string> errorText(const Result<void>& r) {
  // Only the message is kept, so tests using this helper pin the wording;
  // EachFaultFailsWithItsCode compares the error codes.
  if (r) return std::nullopt;
  return r.error().message();
}

// An aggregate filled by position in the tables, so the order of the fields matters. Expected
// parts leave out ended and get true; Recorder passes false at the start of a part and sets it
// when the end event arrives, so a part cut short compares unequal to a finished one.
struct Part {
  std::string name;
  // No filename and an empty filename are different results: filename="" must come back as an
  // empty string, while a plain form field must give nullopt.
  std::optional<std::string> filename;
  std::string contentType;
  std::string data;
  bool ended = true;
  bool operator==(const Part&) const = default;
};

// What one parse produced. Parts reported before a failure stay in the list, so an error case also
// pins how far the parser got before it gave up.
struct Outcome {
  std::vector<Part> parts;
  std::optional<std::string> error;  // from the first failing feed() or from finish()
  bool complete = false;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison of Outcomes fails. Strings
// go through PrintToString, which escapes CR, LF, NUL and other unprintable bytes; written raw,
// the differences these tests look for would be invisible.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{error=" << (o.error ? ::testing::PrintToString(*o.error) : "none") << " complete=" << o.complete;
  for (const Part& p : o.parts) {
    *os << "\n  part name=" << ::testing::PrintToString(p.name)
        << " filename=" << (p.filename ? ::testing::PrintToString(*p.filename) : "none")
        << " type=" << ::testing::PrintToString(p.contentType) << " data=" << ::testing::PrintToString(p.data)
        << " ended=" << p.ended;
  }
  *os << "}";
}

// Records the events as parts and checks that they come in the promised order.
class Recorder {
 public:
  // The callbacks capture this, so the Recorder must stay where it is and outlive the use of the
  // parser that holds them.
  MultipartParser::Sink sink() {
    MultipartParser::Sink s;
    // The EXPECT calls in these callbacks record a failure without leaving the callback, and
    // success is returned all the same. The parse therefore runs on to its end and the full
    // Outcome can still be printed.
    s.onPartBegin = [this](const PartInfo& info) -> Result<void> {
      EXPECT_FALSE(open_) << "part begun while another is open";
      open_ = true;
      parts.push_back(Part{info.name, info.filename, info.contentType, "", false});
      return {};
    };
    s.onPartData = [this](std::span<const char> bytes) -> Result<void> {
      EXPECT_TRUE(open_) << "data outside a part";
      EXPECT_FALSE(bytes.empty());
      // The check above does not return when data arrives before the first part, and back() on an
      // empty vector is undefined, hence the guard. The pieces are appended, so the comparison
      // sees the joined data and not how it was divided into events.
      if (!parts.empty()) parts.back().data.append(bytes.data(), bytes.size());
      return {};
    };
    s.onPartEnd = [this]() -> Result<void> {
      EXPECT_TRUE(open_) << "end outside a part";
      open_ = false;
      if (!parts.empty()) parts.back().ended = true;
      return {};
    };
    return s;
  }
  std::vector<Part> parts;

 private:
  // True between a begin event and its end event. Together with the checks above it catches nested
  // parts, data between parts and a second end for the same part.
  bool open_ = false;
};

// Feeds body in the pieces cut at the given ascending offsets, then finishes.
Outcome parseInPieces(std::string_view body, const std::vector<std::size_t>& cuts,
                      MultipartParser::Limits limits = {}) {
  // Declared before the parser so that it is destroyed after it: the parser's callbacks point into
  // this object.
  Recorder recorder;
  MultipartParser parser(kBoundary, recorder.sink(), limits);
  Outcome out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // With "abcdef" and cuts {2, 4} the loop feeds "ab" and "cd", and the call after it feeds
    // "ef". Equal cuts feed an empty piece, which the parser has to accept. A descending cut would
    // make cut - from wrap around and feed the whole rest of the body too early. Once a feed has
    // failed the others are skipped, so the first error is the one kept.
    if (!out.error) out.error = errorText(parser.feed(bytes(body.substr(from, cut - from))));
    from = cut;
  }
  // The piece after the last cut, or the whole body when there are no cuts. A cut at the very end
  // leaves an empty piece here; one beyond the end would make substr() throw.
  if (!out.error) out.error = errorText(parser.feed(bytes(body.substr(from))));
  // A body that ends too early is not an error for feed(), since more bytes could follow; finish()
  // is what reports it.
  if (!out.error) out.error = errorText(parser.finish());
  out.parts = std::move(recorder.parts);
  out.complete = parser.complete();
  return out;
}

Outcome parseWhole(std::string_view body, MultipartParser::Limits limits = {}) {
  return parseInPieces(body, {}, limits);
}

Outcome parseByteByByte(std::string_view body, MultipartParser::Limits limits = {}) {
  std::vector<std::size_t> cuts;
  // Cuts at 1 to size - 1 give one-byte pieces: three bytes are cut at 1 and 2. An empty body gets
  // no cuts and is fed as a single empty piece, the same as in parseWhole().
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  return parseInPieces(body, cuts, limits);
}

// The CR LF written after the data is the start of the next delimiter, not part of the data. The
// result must therefore be followed by another formPart() or by kClose; data that itself ends in
// CR LF keeps its own pair and gets a second one.
std::string formPart(const std::string& disposition, const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + data + "\r\n";
}

// Starts without a CR LF because formPart() already ends in one. Where the payload is appended by
// hand, "\r\n" has to be written between it and this.
const std::string kClose = "--" + kBoundary + "--\r\n";

// A finished part without a filename or content type, as a plain form field is reported.
Part field(std::string name, std::string data) { return Part{std::move(name), std::nullopt, "", std::move(data)}; }

TEST(MultipartParser, ReassemblesPartsWhereverTheBodyIsSplit) {
  // The payloads are full of near-delimiters, so splits land inside partial matches of every length; the
  // second puts them at every offset within the 16-byte steps of the fast scan, the third within its 64-byte
  // steps, across whose ends a CR and its LF may fall.
  std::string atEveryOffset;
  // The runs of x are 0 to 16 bytes long, so each near-delimiter shifts against a 16-byte step. k
  // % 3 picks how much of a delimiter follows: k = 18 gives one x and "\r\n--boundar", k = 19 two
  // and "\r\n-", k = 20 three and a lone CR.
  for (int k = 0; k < 40; ++k)
    atEveryOffset += std::string(static_cast<std::size_t>(k % 17), 'x') +
                     (k % 3 == 0 ? "\r\n--boundar" : k % 3 == 1 ? "\r\n-" : "\r");
  std::string atEveryWideOffset;
  // 65 run lengths, 0 to 64, cover each offset in a 64-byte step and one beyond. The rounds from
  // 65 to 69 repeat the lengths 0 to 4 with the other ending, since 65 is odd: k = 0 puts
  // "\r\n--boundar" after an empty run, k = 65 a bare CR LF.
  for (int k = 0; k < 70; ++k)
    atEveryWideOffset += std::string(static_cast<std::size_t>(k % 65), 'x') + (k % 2 == 0 ? "\r\n--boundar" : "\r\n");
  for (const std::string& payload :
       {"\r\n-\r\n--bound\r\r\n--boundaryX\r\n--boundary-x\0\xff\r\n--boundar\r"s, atEveryOffset, atEveryWideOffset}) {
    SCOPED_TRACE(payload.size());
    // The second part's boundary line carries a space and a tab before its CR LF, so the splits
    // below also land inside that padding. Preamble and epilogue must leave no trace in the parts.
    const std::string body = "preamble\r\n" + formPart(R"(form-data; name="token")", "tok en") +
                             "--boundary \t\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"a.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             payload + "\r\n" + kClose + "epilogue";
    const Outcome expected{{field("token", "tok en"), Part{"myFile", "a.bin", "application/octet-stream", payload}},
                           std::nullopt, true};

    // These two run first, and with ASSERT, so that a parser that fails without any unusual split
    // is reported here and not through the long loop below.
    ASSERT_EQ(parseWhole(body), expected);
    ASSERT_EQ(parseByteByByte(body), expected);
    // Two pieces at every offset, and three with the middle piece short enough to sit inside a delimiter.
    for (std::size_t i = 0; i <= body.size(); ++i) {
      // The closing delimiter, "\r\n--boundary--", is 14 bytes, so a middle piece of up to 16 can
      // lie inside it or just span it. j = i makes the middle piece empty, and i = 0 or i =
      // body.size() does the same to the first or last one.
      for (std::size_t j = i; j <= std::min(body.size(), i + 16); ++j) {
        const Outcome got = parseInPieces(body, {i, j});
        // FAIL() ends the test at the first bad split and names the two offsets, which are enough
        // to repeat that parse alone.
        if (got != expected) {
          FAIL() << "split at " << i << " and " << j << ": " << ::testing::PrintToString(got);
        }
      }
    }
  }
}

TEST(MultipartParser, FindsTheDelimiterAtEveryOffsetWithinTheScansSteps) {
  // The scan takes part data in steps of up to 64 bytes: the delimiter's CR LF may fall anywhere in one, or
  // across the end of one, and a near-delimiter before it must not hide it.
  const std::string head = "--boundary\r\nContent-Disposition: form-data; name=\"myFile\"; filename=\"a\"\r\n\r\n";
  // 200 bytes span three full 64-byte steps and part of a fourth, so the delimiter's CR meets each
  // offset of a step more than once, and the shortest payloads stay below a single step.
  for (std::size_t size = 0; size <= 200; ++size) {
    for (const std::string& before : {""s, "\r\n--boundarx"s, "\r"s}) {
      std::string payload(size, 'p');
      // The near-delimiter overwrites the first bytes, so the payload keeps its size and the real
      // delimiter its offset. "\r\n--boundarx" is 12 bytes: below size 12 the payload stays plain,
      // and at 12 the near miss is followed at once by the real delimiter.
      if (before.size() <= size) payload.replace(0, before.size(), before);
      const std::string body = head + payload + "\r\n" + kClose;
      const Outcome expected{{Part{"myFile", "a", "", payload}}, std::nullopt, true};
      ASSERT_EQ(parseWhole(body), expected) << size << " payload bytes after " << ::testing::PrintToString(before);
      // Cutting after the head puts the first data byte at the start of a piece, so the payload's
      // offsets are then counted from there and not from behind the headers.
      ASSERT_EQ(parseInPieces(body, {head.size()}), expected) << size << " payload bytes, the head apart";
    }
  }
}

TEST(MultipartParser, BodiesParseAsExpected) {
  const std::string cd = "Content-Disposition: ";
  // Seven bytes of "X-Pad: " and 16384 of padding make 16391, just over the 16384 the expected
  // message names. fullHeader is its counterpart: its padding is shortened by the length of all
  // the rest, both final CR LF pairs included, so the block comes to 16384 and must pass.
  const std::string bigHeader = "X-Pad: " + std::string(16 * 1024, 'p');
  // A header block of exactly the limit, blank line included.
  const std::string fullHeader =
      "Content-Disposition: form-data; name=\"a\"\r\nX-Pad: " +
      std::string(16 * 1024 - std::string("Content-Disposition: form-data; name=\"a\"\r\nX-Pad: \r\n\r\n").size(),
                  'p');
  // error is both the expected message and the switch for completion: a case without one must also
  // end with complete() true. limits comes last so that most rows can leave it out and run with
  // the parser's defaults.
  struct Case {
    const char* what;
    std::string body;
    std::vector<Part> parts;
    std::optional<std::string> error;
    MultipartParser::Limits limits{};
  };
  // Rows that fail still list the parts reported before the fault. A part whose data was cut off
  // appears with ended = false and without the bytes of a partial delimiter, so "abc\r\n--bound"
  // gives "abc". A fault in a part's headers leaves that part out of the list altogether.
  const std::vector<Case> cases = {
      {"preamble and epilogue are skipped",
       "This is the preamble.\r\n--boundary is mentioned\r\n" + formPart(R"(form-data; name="token")", "abc") +
           kClose + "epilogue\r\n--boundary\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nx",
       {field("token", "abc")},
       std::nullopt},
      {"a closing boundary alone is an empty form", "--boundary--", {}, std::nullopt},
      {"anything after the closing boundary is epilogue", "--boundary--garbage\r\n--boundary\r\n", {}, std::nullopt},
      {"empty body", "", {}, "multipart: NextPart: EOF"},
      {"preamble only", "just text\r\n--boundaryX\r\n", {}, "multipart: NextPart: EOF"},
      {"missing closing boundary",
       "--boundary\r\n" + cd + "form-data; name=\"myFile\"\r\n\r\nabc",
       {Part{"myFile", std::nullopt, "", "abc", false}},
       "multipart: unexpected EOF in part data (closing boundary missing)"},
      {"body cut inside the closing delimiter keeps the partial delimiter out of the data",
       "--boundary\r\n" + cd + "form-data; name=\"myFile\"\r\n\r\nabc\r\n--bound",
       {Part{"myFile", std::nullopt, "", "abc", false}},
       "multipart: unexpected EOF in part data (closing boundary missing)"},
      {"body cut inside part headers", "--boundary\r\n" + cd + "form-da", {}, "multipart: unexpected EOF in part headers"},
      {"body cut inside a boundary line", "--boundary  ", {}, "multipart: unexpected EOF in boundary line"},
      {"two parts named myFile are both reported",
       formPart(R"(form-data; name="myFile"; filename="1")", "one") +
           formPart(R"(form-data; name="myFile"; filename="2")", "two") + kClose,
       {Part{"myFile", "1", "", "one"}, Part{"myFile", "2", "", "two"}},
       std::nullopt},
      {"boundary-like text inside data is data",
       formPart(R"(form-data; name="f")", "a\r\n--boundaryX\r\n--boundary-x\r\n--boundar\r\n--boundaryY") + kClose,
       {field("f", "a\r\n--boundaryX\r\n--boundary-x\r\n--boundar\r\n--boundaryY")},
       std::nullopt},
      {"boundary-like text at the very start of data is data",
       formPart(R"(form-data; name="f")", "--boundaryZ") + kClose,
       {field("f", "--boundaryZ")},
       std::nullopt},
      {"the CRLF before a boundary belongs to the delimiter",
       formPart(R"(form-data; name="f")", "line\r\n") + formPart(R"(form-data; name="g")", "x\r") + kClose,
       {field("f", "line\r\n"), field("g", "x\r")},
       std::nullopt},
      {"empty part",
       formPart(R"(form-data; name="myFile"; filename="")", "") + kClose,
       {Part{"myFile", "", "", ""}},
       std::nullopt},
      {"empty part whose delimiter shares the blank line's CRLF",
       "--boundary\r\n" + cd + "form-data; name=\"a\"\r\n\r\n" + kClose,
       {field("a", "")},
       std::nullopt},
      {"transport padding after boundaries",
       "--boundary \t \r\n" + cd + "form-data; name=\"a\"\r\n\r\nx\r\n--boundary\t\r\n" + cd +
           "form-data; name=\"b\"\r\n\r\ny\r\n--boundary--  \r\n",
       {field("a", "x"), field("b", "y")},
       std::nullopt},
      {"LF-only line endings are refused",
       "--boundary\n" + cd + "form-data; name=\"a\"\n\nabc\n--boundary--\n",
       {},
       "multipart: boundary line ends in a bare LF (CRLF line endings are required)"},
      {"text after a boundary that ends a part",
       formPart(R"(form-data; name="a")", "abc") + "--boundary junk\r\n",
       {field("a", "abc")},
       "multipart: malformed boundary line: unexpected \"j\" after the boundary"},
      {"a malformed boundary line in the preamble is preamble text",
       "--boundary junk\r\n--boundary \r\r\n" + formPart(R"(form-data; name="a")", "abc") + kClose,
       {field("a", "abc")},
       std::nullopt},
      {"header line without a colon",
       "--boundary\r\nContent-Disposition form-data\r\n\r\nx\r\n" + kClose,
       {},
       "multipart: malformed MIME header line: \"Content-Disposition form-data\""},
      {"header line with a bare LF",
       "--boundary\r\nX-A: 1\nX-B: 2\r\n\r\nx\r\n" + kClose,
       {},
       "multipart: malformed MIME header line: \"X-A: 1\\x0aX-B: 2\""},
      {"header block larger than the limit",
       "--boundary\r\n" + bigHeader + "\r\n\r\nx\r\n" + kClose,
       {},
       "multipart: message too large: part header block over 16384 bytes"},
      {"header block of exactly the limit",
       "--boundary\r\n" + fullHeader + "\r\n\r\nx\r\n" + kClose,
       {field("a", "x")},
       std::nullopt},
      {"more parts than the limit",
       formPart(R"(form-data; name="a")", "1") + formPart(R"(form-data; name="b")", "2") +
           formPart(R"(form-data; name="c")", "3") + kClose,
       {field("a", "1"), field("b", "2")},
       "multipart: message too large: more than 2 parts",
       {.maxPartHeaderBytes = 1024, .maxParts = 2}},
      {"part without Content-Disposition has an empty name",
       "--boundary\r\nContent-Type: text/plain\r\n\r\nx\r\n" + kClose,
       {Part{"", std::nullopt, "text/plain", "x"}},
       std::nullopt},
      {"part without any header", "--boundary\r\n\r\nx\r\n" + kClose, {field("", "x")}, std::nullopt},
      {"disposition other than form-data has an empty name",
       formPart(R"(attachment; name="myFile"; filename="a")", "x") + kClose,
       {field("", "x")},
       std::nullopt},
      {"header and parameter names ignore case",
       "--boundary\r\ncontent-DISPOSITION:Form-Data;NAME=\"myFile\" ; FileName = x.bin;\r\n"
       "CONTENT-TYPE:  image/png  \r\n\r\nx\r\n" + kClose,
       {Part{"myFile", "x.bin", "image/png", "x"}},
       std::nullopt},
      {"quoted strings unescape \\\" and \\\\ and keep other backslashes",
       formPart(R"(form-data; name="a\"b\\c"; filename="C:\dir\f.bin")", "x") + kClose,
       {Part{"a\"b\\c", "C:\\dir\\f.bin", "", "x"}},
       std::nullopt},
      {"folded header line continues the previous field",
       "--boundary\r\nContent-Disposition: form-data;\r\n\tname=\"a\"\r\n\r\nx\r\n" + kClose,
       {field("a", "x")},
       std::nullopt},
      {"folded first header line",
       "--boundary\r\n name=\"a\"\r\n\r\nx\r\n" + kClose,
       {},
       "multipart: malformed MIME header line: \" name=\\\"a\\\"\""},
      {"unterminated quoted string",
       formPart(R"(form-data; name="myFile)", "x") + kClose,
       {},
       "multipart: malformed Content-Disposition header: \"form-data; name=\\\"myFile\""},
      {"repeated parameter",
       formPart(R"(form-data; name="a"; name="b")", "x") + kClose,
       {},
       "multipart: malformed Content-Disposition header: \"form-data; name=\\\"a\\\"; name=\\\"b\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome got = parseWhole(c.body, c.limits);
    // EXPECT, not ASSERT, so that one wrong row does not hide the rows after it.
    EXPECT_EQ(got, (Outcome{c.parts, c.error, !c.error.has_value()}));
    // Compared with the whole parse and not with the table, so this failure means that the result
    // depends on the pieces, whatever the table says.
    EXPECT_EQ(parseByteByByte(c.body, c.limits), got);
  }
}

// Refuses one kind of event per round. The error returned by the callback must come back word for
// word from the feed() that raised it and from later calls, with no further events.
TEST(MultipartParser, SinkErrorStopsTheParseAndSticks) {
  const std::string body = formPart(R"(form-data; name="a")", "abc") + formPart(R"(form-data; name="b")", "d") +
                           kClose;
  for (const char* stopIn : {"begin", "data", "end"}) {
    SCOPED_TRACE(stopIn);
    int calls = 0;
    const std::string which = stopIn;
    // Counts the call before deciding, so the refused event itself is in the count taken after the
    // first feed().
    auto answer = [&](const char* event) -> Result<void> {
      ++calls;
      if (which == event) return Error{std::make_error_code(std::errc::operation_canceled), "stopped in " + which};
      return {};
    };
    MultipartParser::Sink sink;
    sink.onPartBegin = [&](const PartInfo&) { return answer("begin"); };
    sink.onPartData = [&](std::span<const char>) { return answer("data"); };
    sink.onPartEnd = [&]() { return answer("end"); };
    MultipartParser parser(kBoundary, sink);

    EXPECT_EQ(errorText(parser.feed(bytes(body))), "stopped in " + which);
    const int callsAtStop = calls;
    // The parser has already failed, so new bytes must give the first error again and not be
    // parsed; the unchanged count below proves that no callback ran for them or for finish().
    EXPECT_EQ(errorText(parser.feed(bytes("more"))), "stopped in " + which);
    EXPECT_EQ(errorText(parser.finish()), "stopped in " + which);
    EXPECT_EQ(calls, callsAtStop);
    EXPECT_FALSE(parser.complete());
  }
}

TEST(MultipartParser, CompleteOnlyOnceTheClosingBoundaryIsSeen) {
  // An empty sink: the parser has to work with callbacks that are not set.
  MultipartParser parser(kBoundary, {});
  // After one dash the line could still turn out to be something other than the closing boundary,
  // so this must be neither an error nor the end of the form.
  EXPECT_EQ(errorText(parser.feed(bytes(formPart(R"(form-data; name="a")", "abc") + "--boundary-"))), std::nullopt);
  EXPECT_FALSE(parser.complete());
  // The second dash decides it without waiting for a CR LF, which is why a body may end right
  // after "--boundary--". The boundary line fed next is epilogue and must open no part.
  EXPECT_EQ(errorText(parser.feed(bytes("-"))), std::nullopt);
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(errorText(parser.feed(bytes("epilogue \r\n--boundary\r\n"))), std::nullopt);
  EXPECT_EQ(errorText(parser.finish()), std::nullopt);
  EXPECT_TRUE(parser.complete());
}

TEST(MultipartParser, PartDataIsHandedOnAsItArrives) {
  // A fixed seed makes the payload the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string payload(4 << 20, '\0');
  for (char& c : payload) c = static_cast<char>(rng());
  const std::string head = "--boundary\r\n" "Content-Disposition: form-data; name=\"myFile\"\r\n\r\n";

  std::string received;
  MultipartParser::Sink sink;
  sink.onPartData = [&](std::span<const char> bytes) -> Result<void> {
    received.append(bytes.data(), bytes.size());
    return {};
  };
  MultipartParser parser(kBoundary, sink);
  ASSERT_EQ(errorText(parser.feed(bytes(head))), std::nullopt);
  // 2 + 2 + 8 + 2 = 14 bytes, the longest tail that may still be a delimiter and may therefore
  // wait for the next piece.
  const std::size_t heldBackAtMost = ("\r\n--" + kBoundary + "--").size();
  for (std::size_t at = 0; at < payload.size(); at += 64 * 1024) {
    ASSERT_EQ(errorText(parser.feed(bytes(std::string_view(payload).substr(at, 64 * 1024)))), std::nullopt);
    const std::size_t fed = std::min(payload.size(), at + 64 * 1024);
    // Checked after each piece: with 65536 bytes fed, at least 65522 must have reached the sink. A
    // parser that collected the part and handed it on at the end would give the right bytes but
    // fail here.
    ASSERT_GE(received.size() + heldBackAtMost, fed);
  }
  ASSERT_EQ(errorText(parser.feed(bytes("\r\n" + kClose))), std::nullopt);
  ASSERT_EQ(errorText(parser.finish()), std::nullopt);
  // EXPECT_TRUE keeps a mismatch from printing two strings of 4 MiB.
  EXPECT_TRUE(received == payload);
}

TEST(MultipartContentType, BoundaryIsTakenFromContentType) {
  // The longest boundary accepted: 70 characters pass in the table below, and the row that adds
  // one more is refused.
  const std::string seventy(70, 'b');
  struct Case {
    std::string contentType;
    // Holds the boundary when ok is true and the error message otherwise, which lets one
    // comparison at the end serve both kinds of row.
    std::string boundaryOrError;
    bool ok;
  };
  // Three near-alike inputs give different answers: a missing parameter and a quoted empty one
  // both count as no boundary, while "boundary=" with nothing after it is malformed. A quoted
  // value may hold spaces inside but must not end in one.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc", true},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc", true},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk", true},
      {R"(multipart/form-data; boundary="a b:c/d?")", "a b:c/d?", true},
      {"multipart/form-data; charset=utf-8; boundary=x ;", "x", true},
      {"multipart/form-data; boundary=" + seventy, seventy, true},
      {"multipart/form-data", "no multipart boundary param in Content-Type", false},
      {"multipart/form-data; charset=utf-8", "no multipart boundary param in Content-Type", false},
      {R"(multipart/form-data; boundary="")", "no multipart boundary param in Content-Type", false},
      {"multipart/form-data; boundary=", "malformed multipart Content-Type parameters", false},
      {"multipart/form-data; boundary=a; boundary=b", "malformed multipart Content-Type parameters", false},
      {R"(multipart/form-data; boundary="abc)", "malformed multipart Content-Type parameters", false},
      {"multipart/form-data; boundary=" + seventy + "b", "invalid multipart boundary param in Content-Type", false},
      {R"(multipart/form-data; boundary="ends in space ")", "invalid multipart boundary param in Content-Type",
       false},
      {"multipart/form-data; boundary=\"a\r\nb\"", "invalid multipart boundary param in Content-Type", false},
      {"", "request Content-Type isn't multipart/form-data", false},
      {"text/plain; boundary=abc", "request Content-Type isn't multipart/form-data", false},
      {"multipart/mixed; boundary=abc", "request Content-Type isn't multipart/form-data", false},
      {"application/x-www-form-urlencoded", "request Content-Type isn't multipart/form-data", false},
      {"multipart/form-data-x; boundary=abc", "request Content-Type isn't multipart/form-data", false},
      {"multipart form-data; boundary=abc", "request Content-Type isn't multipart/form-data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    const Result<std::string> got = boundaryFromContentType(c.contentType);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(got.has_value() ? got.value() : got.error().message(), c.boundaryOrError);
  }
}

TEST(MultipartParser, EachFaultFailsWithItsCode) {
  struct Case {
    const char* what;
    std::string body;
    MultipartErrc code;
    MultipartParser::Limits limits{};
  };
  const std::string cd = "Content-Disposition: ";
  // Each body is as short as its fault allows. "--boundary j" has no line end, because the wrong
  // character is enough to refuse the line once a part has gone before it.
  const std::vector<Case> cases = {
      {"empty body", "", MultipartErrc::NoParts},
      {"cut in part data", "--boundary\r\n\r\nabc", MultipartErrc::EofInData},
      {"cut in part headers", "--boundary\r\n" + cd + "form-da", MultipartErrc::EofInHeaders},
      {"cut in a boundary line", "--boundary  ", MultipartErrc::EofInBoundary},
      {"bare LF after a boundary", "--boundary\n", MultipartErrc::BareLf},
      {"text after a boundary", formPart(R"(form-data; name="a")", "x") + "--boundary j", MultipartErrc::MalformedBoundaryLine},
      {"header line without a colon", "--boundary\r\nContent-Disposition form-data\r\n\r\n",
       MultipartErrc::MalformedHeaderLine},
      {"bad disposition", "--boundary\r\n" + cd + "form-data; name=\"a\r\n\r\n", MultipartErrc::MalformedDisposition},
      {"too many parts", formPart(R"(form-data; name="a")", "x") + formPart(R"(form-data; name="b")", "y") + kClose,
       MultipartErrc::TooLarge, MultipartParser::Limits{.maxPartHeaderBytes = 1024, .maxParts = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MultipartParser parser(kBoundary, {}, c.limits);
    Result<void> outcome = parser.feed(bytes(c.body));
    // Some faults show while the bytes are parsed and others only when the input ends, so finish()
    // is asked when feed() found nothing. Calling it after a failure would merely repeat the
    // error.
    if (outcome) outcome = parser.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, make_error_code(c.code));
  }
  struct TypeCase {
    std::string contentType;
    MultipartErrc code;
  };
  // The same check for the faults found before a parser exists, where the header itself does not
  // yield a usable boundary.
  for (const TypeCase& c : {TypeCase{"text/plain; boundary=abc", MultipartErrc::NotFormData},
                            TypeCase{"multipart/form-data; boundary=", MultipartErrc::MalformedParameters},
                            TypeCase{"multipart/form-data", MultipartErrc::NoBoundary},
                            TypeCase{R"(multipart/form-data; boundary="ends in space ")", MultipartErrc::InvalidBoundary}}) {
    SCOPED_TRACE(c.contentType);
    const Result<std::string> got = boundaryFromContentType(c.contentType);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, make_error_code(c.code));
  }
}

}  // namespace
}  // namespace qs::transfer
