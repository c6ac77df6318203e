#pragma once
// The receiving side: the preview of a payload's first bytes, and the full download, which resumes with a byte
// range (tied to the payload's ETag) after a broken connection and starts over when the payload changed.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "client/http_session.h"
#include "client/retry.h"
#include "core/result.h"

namespace qs::client {

class RangedDownload {
 public:
  using Sink = std::function<Result<void>(std::span<const std::uint8_t>)>;
  using Restart = std::function<Result<void>()>;
  using OnProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

  RangedDownload(HttpSession& http, RetryPolicy policy, const std::atomic<bool>* stop)
      : http_(http), policy_(policy), stop_(stop) {}

  // GET <base>download?token=…&preview=1: the payload's first bytes (at most 65,664). LinkGone for 404.
  Result<std::vector<std::uint8_t>> preview(const std::string& base, const std::string& token);
  // The whole payload through sink, in order, each byte once; restart is called when the server sends the
  // payload from its start again (its tag changed), and sink then gets it from byte 0.
  Result<void> fetch(const std::string& base, const std::string& token, const Sink& sink, const Restart& restart,
                     const OnProgress& onProgress);

 private:
  HttpSession& http_;
  RetryPolicy policy_;
  const std::atomic<bool>* stop_;
};

}  // namespace qs::client
