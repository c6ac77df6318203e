// Fuzz target of the multipart parser. Input: a Content-Type value, a line feed, then the body.
//
// Checks, besides "no crash, no sanitizer report": the outcome does not depend on how the body is split into
// feed() calls; part data is always a piece of the body; errors stick; a sink abort stops all events.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "transfer/multipart.h"

namespace {

using qs::transfer::MultipartParser;
using qs::transfer::PartInfo;

// The text a call failed with, nothing when it succeeded.
std::optional<std::string> errorText(const qs::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error().message();
}

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "multipart fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

struct Part {
  PartInfo info;
  std::string data;
  bool ended = false;
};

struct Outcome {
  std::vector<Part> parts;
  std::optional<std::string> error;
  bool complete = false;
  std::size_t events = 0;
};

bool sameOutcome(const Outcome& a, const Outcome& b) {
  if (a.error != b.error || a.complete != b.complete || a.parts.size() != b.parts.size()) return false;
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    const Part& x = a.parts[i];
    const Part& y = b.parts[i];
    if (x.info.name != y.info.name || x.info.filename != y.info.filename ||
        x.info.contentType != y.info.contentType || x.data != y.data || x.ended != y.ended) {
      return false;
    }
  }
  return true;
}

// Small, deterministic generator for split sizes, seeded from the input itself so a crash reproduces.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

const MultipartParser::Limits kLimits{.maxPartHeaderBytes = 512, .maxParts = 16};
constexpr std::size_t kNoAbort = static_cast<std::size_t>(-1);

// Parses body, fed whole (rng == nullptr) or in pseudo-random pieces; the abortAt-th event returns an error.
Outcome parse(const std::string& boundary, std::string_view body, SplitMix* rng, std::size_t abortAt) {
  Outcome out;
  bool open = false;
  bool aborted = false;
  const std::string abortText = "sink abort";
  auto event = [&]() -> qs::Result<void> {
    FUZZ_CHECK(!aborted);  // nothing may follow an abort
    if (out.events++ == abortAt) {
      aborted = true;
      return qs::Error{std::make_error_code(std::errc::operation_canceled), abortText};
    }
    return {};
  };
  MultipartParser::Sink sink;
  sink.onPartBegin = [&](const PartInfo& info) {
    FUZZ_CHECK(!open);
    open = true;
    out.parts.push_back(Part{info, "", false});
    return event();
  };
  sink.onPartData = [&](std::span<const char> bytes) {
    FUZZ_CHECK(open);
    FUZZ_CHECK(!bytes.empty());
    FUZZ_CHECK(bytes.size() <= body.size());
    out.parts.back().data.append(bytes.data(), bytes.size());
    return event();
  };
  sink.onPartEnd = [&]() {
    FUZZ_CHECK(open);
    open = false;
    out.parts.back().ended = true;
    return event();
  };

  MultipartParser parser(boundary, sink, kLimits);
  std::size_t at = 0;
  while (at < body.size() && !out.error) {
    std::size_t n = body.size() - at;
    if (rng != nullptr) {
      const std::uint64_t r = rng->next();
      n = std::min<std::size_t>(n, (r & 3) == 0 ? 1 + (r >> 8) % 4 : 1 + (r >> 8) % 97);
    }
    out.error = errorText(parser.feed(body.substr(at, n)));
    at += n;
  }
  if (!out.error) out.error = errorText(parser.finish());
  out.complete = parser.complete();

  if (out.error) {
    FUZZ_CHECK(!out.error->empty());
    FUZZ_CHECK(!out.complete);
    FUZZ_CHECK(errorText(parser.feed(std::string_view("more"))) == out.error);  // sticky
    FUZZ_CHECK(errorText(parser.finish()) == out.error);
    FUZZ_CHECK(aborted == (*out.error == abortText));
  } else {
    FUZZ_CHECK(out.complete);
    FUZZ_CHECK(!open);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lineEnd = input.find('\n');
  const qs::Result<std::string> boundary = qs::transfer::boundaryFromContentType(input.substr(0, lineEnd));
  if (!boundary || lineEnd == std::string_view::npos) return 0;
  const std::string_view body = input.substr(lineEnd + 1);

  std::uint64_t seed = 1469598103934665603ULL;  // FNV-1a of the input
  for (char c : input) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  SplitMix rng{seed};

  const Outcome whole = parse(*boundary, body, nullptr, kNoAbort);
  FUZZ_CHECK(whole.parts.size() <= kLimits.maxParts);
  std::size_t total = 0;
  for (std::size_t i = 0; i < whole.parts.size(); ++i) {
    const Part& p = whole.parts[i];
    FUZZ_CHECK(p.ended || i + 1 == whole.parts.size());
    FUZZ_CHECK(body.find(p.data) != std::string_view::npos);  // data is a verbatim piece of the body
    total += p.data.size();
  }
  FUZZ_CHECK(total <= body.size());

  const Outcome split = parse(*boundary, body, &rng, kNoAbort);
  FUZZ_CHECK(sameOutcome(whole, split));

  if (whole.events > 0) {
    // A split run has at least as many events as the whole run (pieces only split data further), so this
    // abort always fires.
    const Outcome aborted = parse(*boundary, body, &rng, rng.next() % whole.events);
    FUZZ_CHECK(aborted.error.has_value());
  }
  return 0;
}
