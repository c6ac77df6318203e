/*
 * Fetches a payload over HTTP by its token, either a bounded first part into memory or the whole
 * of it through a sink. Each attempt of fetch builds a new request whose callbacks share received,
 * total, tag and sinkError with the loop around them: onStart checks the status and the range,
 * onBody hands the bytes on, and the loop then decides between success, a final error and another
 * attempt. How often and how soon to try again is left to Retries.
 */
#include "client/ranged_download.h"

#include <charconv>
#include <optional>

#include "client/client_errors.h"

namespace qs::client {

namespace {

// The whole text must be a decimal number that fits 64 bits: "1000" gives 1000, whereas an empty
// text, "12a", "-1" or "*" gives nothing.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Worth another attempt: the server away or restarting, or still finishing a download that broke.
bool transient(long status) { return status == 409 || status == 429 || status >= 500; }

}  // namespace

Result<std::vector<std::uint8_t>> RangedDownload::preview(const std::string& base, const std::string& token) {
  HttpRequest request;
  request.url = base + "download?token=" + token + "&preview=1";
  std::vector<std::uint8_t> bytes;
  request.onBody = [&](std::span<const std::uint8_t> b) {
    if (bytes.size() + b.size() > HttpSession::kKeptBody) return false;
    bytes.insert(bytes.end(), b.begin(), b.end());
    return true;
  };
  Retries retries(policy_, stop_);
  for (;;) {
    // A broken attempt may have left part of the body, and the next one asks for it from the
    // start.
    bytes.clear();
    auto answer = http_.perform(request);
    if (answer && answer->status == 200) return bytes;
    if (answer && answer->status == 404) return Error{ClientErrc::LinkGone};
    if (!answer && answer.error().code != make_error_code(ClientErrc::Network)) return answer.error();
    if (answer && !transient(answer->status)) return errorWith(ClientErrc::ServerRefused, describeAnswer(*answer));
    if (!retries.another())
      return answer ? errorWith(ClientErrc::ServerRefused, describeAnswer(*answer)) : answer.error();
  }
}

Result<void> RangedDownload::fetch(const std::string& base, const std::string& token, const Sink& sink,
                                   const Restart& restart, const OnProgress& onProgress) {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::string tag;
  Retries retries(policy_, stop_);
  for (;;) {
    HttpRequest request;
    request.url = base + "download?token=" + token;
    // received is also the offset of the next byte wanted: after 500 bytes the request asks for
    // "bytes=500-". If-Range makes the server answer 200 with the whole payload when the tag no
    // longer matches.
    if (received > 0 && !tag.empty()) {
      request.headers = {"Range: bytes=" + std::to_string(received) + "-", "If-Range: " + tag};
    } else if (received > 0) {  // no tag to tie a range to: from the start
      if (auto r = restart(); !r) return r;
      received = 0;
    }
    std::optional<Error> sinkError;
    const std::uint64_t before = received;
    request.onStart = [&](long status, const Headers& headers) {
      const auto etag = headers.find("etag");
      if (status == 200) {
        if (received > 0) {
          if (auto r = restart(); !r) {
            sinkError = r.error();
            return false;
          }
          received = 0;
        }
        const auto length = headers.find("content-length");
        total = length == headers.end() ? std::nullopt : parseNumber(length->second);
      } else if (status == 206) {
        // "bytes a-b/size": it must continue exactly where the last answer ended.
        const auto range = headers.find("content-range");
        const std::string_view text = range == headers.end() ? std::string_view() : std::string_view(range->second);
        // With received at 500, "bytes 500-999/1000" passes: the text from position 6 to the dash
        // is 500, and total becomes 1000. A start that is no number is refused as well, as an
        // empty optional differs from any number.
        const auto dash = text.find('-'), slash = text.find('/');
        if (!text.starts_with("bytes ") || dash == std::string_view::npos || slash == std::string_view::npos ||
            parseNumber(text.substr(6, dash - 6)) != received) {
          sinkError = errorWith(ClientErrc::ServerRefused, "a range answer that does not continue the download");
          return false;
        }
        total = parseNumber(text.substr(slash + 1));
      } else {
        sinkError = errorWith(ClientErrc::ServerRefused, "HTTP " + std::to_string(status));
        return false;
      }
      tag = etag == headers.end() ? std::string() : etag->second;
      return true;
    };
    request.onBody = [&](std::span<const std::uint8_t> bytes) {
      if (auto r = sink(bytes); !r) {
        sinkError = r.error();
        return false;
      }
      // Counted only once the sink has accepted the bytes, so that a resume asks for the first
      // byte not handed over.
      received += bytes.size();
      if (onProgress) onProgress(received, total.value_or(0));
      return true;
    };
    auto answer = http_.perform(request);
    // Comes before any look at the answer: a refusal by a callback is final, and another attempt
    // would not cure it.
    if (sinkError) return *sinkError;
    // Every byte arrived and only the end of the exchange broke (or a range past the end was refused): the
    // payload is whole, and the decoder judges it.
    if (total && received == *total && received > 0 && (!answer || answer->status == 416)) return {};
    if (answer && (answer->status == 200 || answer->status == 206)) {
      // Without a known total, the end of a successful answer is the only sign that the payload is
      // complete.
      if (!total || received == *total) return {};
      return errorWith(ClientErrc::ServerRefused, "the answer ended before the payload's length");
    }
    if (answer && answer->status == 404) return Error{ClientErrc::LinkGone};
    if (!answer && answer.error().code != make_error_code(ClientErrc::Network)) return answer.error();
    if (answer && !transient(answer->status)) return errorWith(ClientErrc::ServerRefused, describeAnswer(*answer));
    // An attempt that started at 500, was sent back to byte 0 and broke at 300 does not count as
    // progress.
    if (received > before) retries.progressed();
    if (!retries.another())
      return answer ? errorWith(ClientErrc::ServerRefused, describeAnswer(*answer)) : answer.error();
  }
}

}  // namespace qs::client
