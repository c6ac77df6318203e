#pragma once
// HTTPS requests to the ACME server through libcurl: certificate verified (against the given CA bundle
// alone when there is one), no redirects, every request bounded by one overall time limit, answers capped.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "acme/cancel_flag.h"
#include "acme/failure.h"

namespace qs::acme {

struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last of repeated headers
  std::string body;

  std::string header(const std::string& lowerName) const;
};

class Transport {
 public:
  // `cancel` (may be null) ends a request in flight once set.
  Transport(std::string caBundle, std::chrono::milliseconds timeout, const CancelFlag* cancel = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<HttpAnswer> get(const std::string& url);
  Result<HttpAnswer> head(const std::string& url);
  // A POST of a JWS body ("Content-Type: application/jose+json").
  Result<HttpAnswer> postJose(const std::string& url, const std::string& body);

 private:
  enum class Method { Get, Head, Post };
  Result<HttpAnswer> perform(Method method, const std::string& url, const std::string* body);

  std::string caBundle_;
  std::chrono::milliseconds timeout_;
  const CancelFlag* cancel_;
  struct Handle;
  std::unique_ptr<Handle> handle_;  // one libcurl handle, so connections to the CA are reused
};

// Seconds from a Retry-After value (delta-seconds or an HTTP date, measured from now); nullopt when absent
// or unreadable.
std::optional<std::chrono::seconds> parseRetryAfter(const std::string& value);

}  // namespace qs::acme
