#pragma once
// One libcurl handle for a whole command, so that its requests share a connection; bodies stream through
// callbacks in both directions, so no request holds more than libcurl's buffers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace qs::client {

struct HttpOptions {
  std::string caBundle;                          // empty: the system's trust store
  const std::atomic<bool>* stop = nullptr;       // set by a signal: the request in flight ends
  std::uint64_t limitRate = 0;                   // bytes per second in each direction; 0: no limit
};

using Headers = std::map<std::string, std::string>;  // names in lower case; the last of a repeated one wins

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // The body, pulled in pieces: bytes written into the span (0 at the end); an error ends the request.
  std::function<Result<std::size_t>(std::span<char>)> body;
  std::uint64_t bodyLength = 0;
  // Called once when the answer's body begins, for a 2xx answer: false ends the request.
  std::function<bool(long status, const Headers&)> onStart;
  // A 2xx answer's body as it arrives (when unset, the body is kept like an error text); false ends the request.
  std::function<bool(std::span<const std::uint8_t>)> onBody;
};

struct HttpResponse {
  long status = 0;
  Headers headers;
  std::string body;  // a kept body, at most kKeptBody bytes
};

class HttpSession {
 public:
  static constexpr std::size_t kKeptBody = 70000;
  explicit HttpSession(HttpOptions options);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // A Network error when no complete answer came (refused, broken, timed out, or ended by a callback); the
  // status of an answer that did come is in the response, whatever it is.
  Result<HttpResponse> perform(const HttpRequest& request);

 private:
  HttpOptions options_;
  void* curl_;
};

// "401 Unauthorized: the server's text" for a refused answer.
std::string describeAnswer(const HttpResponse& response);

}  // namespace qs::client
