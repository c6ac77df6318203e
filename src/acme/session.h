#pragma once
// One conversation with an ACME server: its directory, the replay nonces, signed requests (jwk before the
// account exists, kid after) and the translation of its answers into values or errors.
#include <nlohmann/json.hpp>
#include <string>

#include "acme/crypto.h"
#include "acme/transport.h"

namespace qs::acme {

struct Directory {
  std::string newNonce, newAccount, newOrder;
};

// A parsed JSON answer with the headers the flow needs.
struct JsonAnswer {
  long status = 0;
  nlohmann::json body;
  std::string location;
  std::optional<std::chrono::seconds> retryAfter;
};

// What a problem document becomes when the request that met it has a meaning of its own (a refused
// finalize ends the order); rate limits and answers outside the protocol keep their own codes.
enum class ProblemMeaning { Refused, OrderInvalid };

class Session {
 public:
  Session(Transport& transport, EVP_PKEY* accountKey) : transport_(transport), key_(accountKey) {}

  Result<Directory> fetchDirectory(const std::string& directoryUrl);
  // newAccount: created, or found when the key already has one; the account URL becomes the kid.
  Result<std::string> registerAccount(const std::string& contactEmail);
  // A signed POST with a JSON payload, or POST-as-GET with an empty one; JSON answers only.
  Result<JsonAnswer> postJson(const std::string& url, const std::string& payload,
                              ProblemMeaning meaning = ProblemMeaning::Refused);
  // POST-as-GET of a resource that is not JSON (the certificate chain).
  Result<HttpAnswer> postAsGetRaw(const std::string& url);

  const Directory& directory() const { return directory_; }
  // The Retry-After on the error answer that ended the conversation, when the CA sent one: every error answer
  // ends it, so this is the one the flow's failure came from.
  std::optional<std::chrono::seconds> retryAfter() const { return retryAfter_; }

 private:
  // failureFromAnswer, keeping the answer's Retry-After.
  Error refusal(const std::string& url, const HttpAnswer& answer, ProblemMeaning meaning);
  Result<HttpAnswer> signedPost(const std::string& url, const std::string& payload, bool useJwk);
  Result<std::string> takeNonce();

  Transport& transport_;
  EVP_PKEY* key_;
  Directory directory_;
  std::string kid_;
  std::string nonce_;
  std::optional<std::chrono::seconds> retryAfter_;
};

// The error for an error answer: rate limits (429 or rateLimited) are RateLimited; a problem document
// becomes `meaning`'s code; an error answer without one is BadAnswer (Transport for 502/503/504).
Error failureFromAnswer(const std::string& url, const HttpAnswer& answer, ProblemMeaning meaning);

// Between two looks at a pending resource: the CA's Retry-After when it sent one, else our own doubling
// `backoff`; never longer than `maxInterval` and never shorter than kFirstPollInterval (no busy loop on
// "Retry-After: 0").
inline constexpr std::chrono::milliseconds kFirstPollInterval{250};
std::chrono::milliseconds pollDelay(std::optional<std::chrono::seconds> retryAfter, std::chrono::milliseconds backoff,
                                    std::chrono::seconds maxInterval);

// Text from the CA made fit for a log line: control characters replaced, length bounded.
std::string loggable(const std::string& text, std::size_t limit = 300);

bool isHttpsUrl(const nlohmann::json& value);

}  // namespace qs::acme
