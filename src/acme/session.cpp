#include "acme/session.h"

#include <algorithm>

namespace qs::acme {
namespace {

using nlohmann::json;

constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";

std::string problemType(const HttpAnswer& answer) {
  const json doc = json::parse(answer.body, nullptr, false);
  if (!doc.is_object()) return {};
  const auto it = doc.find("type");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isBadNonce(const HttpAnswer& answer) {
  return answer.status == 400 && problemType(answer) == std::string(kProblemPrefix) + "badNonce";
}

}  // namespace

std::string loggable(const std::string& text, std::size_t limit) {
  std::string out;
  for (const char ch : text.substr(0, limit)) out += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? ' ' : ch;
  if (text.size() > limit) out += "...";
  return out;
}

std::chrono::milliseconds pollDelay(std::optional<std::chrono::seconds> retryAfter, std::chrono::milliseconds backoff,
                                    std::chrono::seconds maxInterval) {
  const std::chrono::milliseconds cap = std::max<std::chrono::milliseconds>(maxInterval, kFirstPollInterval);
  return std::clamp<std::chrono::milliseconds>(retryAfter ? *retryAfter : backoff, kFirstPollInterval, cap);
}

bool isHttpsUrl(const json& value) {
  return value.is_string() && value.get_ref<const std::string&>().rfind("https://", 0) == 0;
}

Error failureFromAnswer(const std::string& url, const HttpAnswer& answer, ProblemMeaning meaning) {
  const json doc = json::parse(answer.body, nullptr, false);
  const bool isProblem = doc.is_object() && doc.contains("type") && doc["type"].is_string();
  std::string type = isProblem ? doc["type"].get<std::string>() : std::string();
  std::string detail = url + " answered " + std::to_string(answer.status);
  if (isProblem) {
    detail.append(" ").append(loggable(type, 100));
    if (const auto d = doc.find("detail"); d != doc.end() && d->is_string())
      detail.append(": ").append(loggable(d->get<std::string>()));
  }
  if (answer.status == 429 || type == std::string(kProblemPrefix) + "rateLimited")
    return failure(AcmeErrc::RateLimited, detail);
  if (!isProblem) {
    const bool unavailable = answer.status == 502 || answer.status == 503 || answer.status == 504;
    return failure(unavailable ? AcmeErrc::Transport : AcmeErrc::BadAnswer, detail);
  }
  return failure(meaning == ProblemMeaning::OrderInvalid ? AcmeErrc::OrderInvalid : AcmeErrc::Refused, detail);
}

Error Session::refusal(const std::string& url, const HttpAnswer& answer, ProblemMeaning meaning) {
  retryAfter_ = parseRetryAfter(answer.header("retry-after"));
  return failureFromAnswer(url, answer, meaning);
}

Result<Directory> Session::fetchDirectory(const std::string& directoryUrl) {
  auto got = transport_.get(directoryUrl);
  if (!got) return got.error();
  const HttpAnswer& answer = *got;
  if (answer.status != 200) return refusal(directoryUrl, answer, ProblemMeaning::Refused);
  const json doc = json::parse(answer.body, nullptr, false);
  if (!doc.is_object()) return failure(AcmeErrc::BadAnswer, directoryUrl + " is not an ACME directory");
  for (const char* name : {"newNonce", "newAccount", "newOrder"}) {
    if (!doc.contains(name) || !isHttpsUrl(doc[name]))
      return failure(AcmeErrc::BadAnswer, directoryUrl + " names no HTTPS URL for " + name);
  }
  directory_ = Directory{doc["newNonce"], doc["newAccount"], doc["newOrder"]};
  nonce_.clear();
  kid_.clear();
  return directory_;
}

Result<std::string> Session::takeNonce() {
  if (nonce_.empty()) {
    auto got = transport_.head(directory_.newNonce);
    if (!got) return got.error();
    const HttpAnswer& answer = *got;
    if (answer.status >= 400) return refusal(directory_.newNonce, answer, ProblemMeaning::Refused);
    nonce_ = answer.header("replay-nonce");
    if (nonce_.empty()) return failure(AcmeErrc::BadAnswer, directory_.newNonce + " gave no Replay-Nonce");
  }
  return std::exchange(nonce_, std::string());
}

Result<HttpAnswer> Session::signedPost(const std::string& url, const std::string& payload, bool useJwk) {
  for (int attempt = 0;; ++attempt) {
    auto nonce = takeNonce();
    if (!nonce) return nonce.error();
    json header = {{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
    if (useJwk) {
      header["jwk"] = json::parse(jwkJson(key_));
    } else {
      header["kid"] = kid_;
    }
    const std::string body = signJws(key_, header.dump(), payload);
    if (body.empty()) return failure(AcmeErrc::KeyStore, "the account key could not sign a request");
    auto got = transport_.postJose(url, body);
    if (!got) return got.error();
    HttpAnswer& answer = *got;
    // Every answer, errors included, carries the next nonce; one left unused would cost a round trip.
    nonce_ = answer.header("replay-nonce");
    // A nonce can expire or be dropped by the server at any time: the request is signed again once with
    // the fresh one (the nonce is inside the signature), never replayed as it was.
    if (attempt == 0 && isBadNonce(answer)) continue;
    return std::move(answer);
  }
}

Result<std::string> Session::registerAccount(const std::string& contactEmail) {
  json payload = {{"termsOfServiceAgreed", true}};
  if (!contactEmail.empty()) payload["contact"] = json::array({"mailto:" + contactEmail});
  auto got = signedPost(directory_.newAccount, payload.dump(), true);
  if (!got) return got.error();
  const HttpAnswer& answer = *got;
  if (answer.status != 200 && answer.status != 201)
    return refusal(directory_.newAccount, answer, ProblemMeaning::Refused);
  const std::string location = answer.header("location");
  if (location.rfind("https://", 0) != 0)
    return failure(AcmeErrc::BadAnswer, directory_.newAccount + " gave no account URL");
  kid_ = location;
  return location;
}

Result<JsonAnswer> Session::postJson(const std::string& url, const std::string& payload, ProblemMeaning meaning) {
  auto got = signedPost(url, payload, false);
  if (!got) return got.error();
  const HttpAnswer& answer = *got;
  if (answer.status < 200 || answer.status >= 300) return refusal(url, answer, meaning);
  JsonAnswer out{answer.status, json::parse(answer.body, nullptr, false), answer.header("location"),
                 parseRetryAfter(answer.header("retry-after"))};
  if (!out.body.is_object()) return failure(AcmeErrc::BadAnswer, url + " answered something other than JSON");
  return out;
}

Result<HttpAnswer> Session::postAsGetRaw(const std::string& url) {
  auto got = signedPost(url, "", false);
  if (!got) return got.error();
  const HttpAnswer& answer = *got;
  if (answer.status != 200) return refusal(url, answer, ProblemMeaning::Refused);
  return got;
}

}  // namespace qs::acme
