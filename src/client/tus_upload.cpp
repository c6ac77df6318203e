#include "client/tus_upload.h"

#include <openssl/evp.h>

#include <charconv>

#include "client/client_errors.h"

namespace qs::client {

namespace {

constexpr const char* kTusVersion = "Tus-Resumable: 1.0.0";

std::string base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::uint64_t> number(const Headers& headers, const std::string& name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec != std::errc() || end != it->second.data() + it->second.size()) return std::nullopt;
  return v;
}

// Answers worth another attempt: the server restarting, busy, or still holding a broken append.
bool transient(long status) { return status == 423 || status == 429 || status == 409 || status >= 500; }

}  // namespace

std::string resolveLocation(const std::string& base, const std::string& location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return location;
  const auto schemeEnd = base.find("://");
  const auto pathStart = base.find('/', schemeEnd + 3);
  const std::string origin = base.substr(0, pathStart);
  if (location.starts_with("/")) return origin + location;
  return base + location;
}

Result<std::string> TusUpload::create(const std::string& base, std::uint64_t length, const std::string& token) {
  HttpRequest request;
  request.method = "POST";
  request.url = base + "upload/tus";
  request.headers = {kTusVersion, "Upload-Length: " + std::to_string(length), "Upload-Metadata: token " + base64(token)};
  Retries retries(policy_, stop_);
  for (;;) {
    auto answer = http_.perform(request);
    if (answer && answer->status == 201) {
      const auto location = answer->headers.find("location");
      if (location == answer->headers.end()) return errorWith(ClientErrc::ServerRefused, "no Location in the answer");
      return resolveLocation(base, location->second);
    }
    if (!answer && answer.error().code != make_error_code(ClientErrc::Network)) return answer.error();
    // A refusal (a limit, a full disk, a token in use) stands; only an absent or failing server is tried again.
    if (answer && answer->status < 500) return errorWith(ClientErrc::ServerRefused, describeAnswer(*answer));
    if (!retries.another())
      return answer ? errorWith(ClientErrc::ServerRefused, describeAnswer(*answer)) : answer.error();
  }
}

Result<std::optional<std::uint64_t>> TusUpload::offset(const std::string& url) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  request.headers = {kTusVersion};
  Retries retries(policy_, stop_);
  for (;;) {
    auto answer = http_.perform(request);
    if (answer && answer->status == 200) {
      if (auto at = number(answer->headers, "upload-offset")) return std::optional<std::uint64_t>(*at);
      return errorWith(ClientErrc::ServerRefused, "no Upload-Offset in the answer");
    }
    if (answer && (answer->status == 404 || answer->status == 410)) return std::optional<std::uint64_t>();
    if (!answer && answer.error().code != make_error_code(ClientErrc::Network)) return answer.error();
    if (answer && !transient(answer->status)) return errorWith(ClientErrc::ServerRefused, describeAnswer(*answer));
    if (!retries.another())
      return answer ? errorWith(ClientErrc::ServerRefused, describeAnswer(*answer)) : answer.error();
  }
}

Result<void> TusUpload::send(const std::string& url, ReadAhead& payload, std::uint64_t offset,
                             std::uint64_t chunk, const OnProgress& onProgress) {
  Retries retries(policy_, stop_);
  const std::uint64_t length = payload.length();
  while (offset < length) {
    // A short tail goes with the chunk before it: an append of its own would cost a round trip and a sync.
    const std::uint64_t n = length - offset <= chunk + chunk / 4 ? length - offset : chunk;
    payload.seek(offset);
    const std::uint64_t end = offset + n;
    HttpRequest request;
    request.method = "PATCH";
    request.url = url;
    request.headers = {kTusVersion, "Content-Type: application/offset+octet-stream",
                       "Upload-Offset: " + std::to_string(offset)};
    request.bodyLength = n;
    request.body = [&](std::span<char> into) -> Result<std::size_t> {
      const std::uint64_t left = end - payload.position();
      auto got = payload.read(std::span(reinterpret_cast<std::uint8_t*>(into.data()),
                                        static_cast<std::size_t>(std::min<std::uint64_t>(left, into.size()))));
      if (got && onProgress) onProgress(payload.position());
      return got;
    };
    auto answer = http_.perform(request);
    if (answer && answer->status == 204) {
      const auto at = number(answer->headers, "upload-offset");
      if (!at || *at > length) return errorWith(ClientErrc::ServerRefused, "no usable Upload-Offset in the answer");
      if (*at > offset) retries.progressed();
      offset = *at;
      continue;
    }
    if (!answer && answer.error().code != make_error_code(ClientErrc::Network)) return answer.error();
    if (answer && (answer->status == 404 || answer->status == 410)) return Error{ClientErrc::UploadGone};
    if (answer && !transient(answer->status)) return errorWith(ClientErrc::ServerRefused, describeAnswer(*answer));
    Error failure = answer ? errorWith(ClientErrc::ServerRefused, describeAnswer(*answer)) : answer.error();
    if (!retries.another()) return failure;
    auto current = this->offset(url);
    if (!current) return current.error();
    if (!*current) return Error{ClientErrc::UploadGone};
    if (**current > offset) retries.progressed();
    offset = **current;
    if (onProgress) onProgress(offset);
  }
  return {};
}

void TusUpload::terminate(const std::string& url) {
  HttpRequest request;
  request.method = "DELETE";
  request.url = url;
  request.headers = {kTusVersion};
  (void)http_.perform(request);
}

}  // namespace qs::client
