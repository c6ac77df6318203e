#pragma once
// The sending side of the tus 1.0.0 endpoint: create an upload under a token, learn its offset, and append the
// payload from an offset in chunks, trying again (from the offset the server reports) when a request fails.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/http_session.h"
#include "client/retry.h"
#include "core/result.h"
#include "client/pipeline.h"

namespace qs::client {

class TusUpload {
 public:
  using OnProgress = std::function<void(std::uint64_t offset)>;
  TusUpload(HttpSession& http, RetryPolicy policy, const std::atomic<bool>* stop)
      : http_(http), policy_(policy), stop_(stop) {}

  // POST <base>upload/tus; the upload's absolute address.
  Result<std::string> create(const std::string& base, std::uint64_t length, const std::string& token);
  // HEAD: the server's offset, or nothing when the upload is unknown (expired, finished or terminated).
  Result<std::optional<std::uint64_t>> offset(const std::string& url);
  // PATCHes from offset to the payload's end, chunk bytes at a time.
  Result<void> send(const std::string& url, ReadAhead& payload, std::uint64_t offset, std::uint64_t chunk,
                    const OnProgress& onProgress);
  // DELETE, best effort: an upload that will not be finished frees its token and its space.
  void terminate(const std::string& url);

 private:
  HttpSession& http_;
  RetryPolicy policy_;
  const std::atomic<bool>* stop_;
};

// The absolute address of a Location (an absolute path is joined to the base's origin).
std::string resolveLocation(const std::string& base, const std::string& location);

}  // namespace qs::client
