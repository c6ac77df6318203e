#include "acme/acme_client.h"

#include <algorithm>

#include "acme/cancel_flag.h"
#include "acme/certificates.h"
#include "acme/crypto.h"
#include "acme/failure.h"
#include "acme/session.h"
#include "acme/transport.h"

namespace qs::acme {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string stringField(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A token names a file under the responder's challenge path: only the base64url alphabet may pass.
bool plausibleToken(const std::string& token) {
  return !token.empty() && token.size() <= 256 && std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

// The "type: detail" of an error object the CA attached to a challenge or an order.
std::string errorText(const json& object) {
  const auto it = object.find("error");
  if (it == object.end() || !it->is_object()) return {};
  return loggable(stringField(*it, "type"), 100) + ": " + loggable(stringField(*it, "detail"));
}

// Whatever was published for one authorization is withdrawn when it goes out of scope, on every path.
class Publication {
 public:
  explicit Publication(ChallengeResponder& responder) : responder_(responder) {}
  ~Publication() {
    try {
      if (!token_.empty()) responder_.withdrawHttp01(token_);
      if (!domain_.empty()) responder_.withdrawTlsAlpn01(domain_);
    } catch (...) {  // a withdrawal that fails leaves only a stale answer; nothing to report from here
    }
  }
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
  void http01(const std::string& token, const std::string& keyAuthorization) {
    token_ = token;
    responder_.publishHttp01(token, keyAuthorization);
  }
  void tlsAlpn01(const std::string& domain, const CertificateAndKey& cert) {
    domain_ = domain;
    responder_.publishTlsAlpn01(domain, cert.certPem, cert.keyPem);
  }

 private:
  ChallengeResponder& responder_;
  std::string token_, domain_;
};

class Flow {
 public:
  Flow(const ClientSettings& settings, CancelFlag& cancel, ChallengeResponder& responder, EVP_PKEY* accountKey)
      : settings_(settings),
        cancel_(cancel),
        responder_(responder),
        accountKey_(accountKey),
        transport_(settings.caBundle, settings.requestTimeout, &cancel),
        session_(transport_, accountKey),
        deadline_(Clock::now() + settings.orderTimeout) {}

  Result<Issued> run(const std::string& domain, ChallengeType type) {
    if (auto d = session_.fetchDirectory(settings_.directoryUrl); !d) return d.error();
    if (auto a = session_.registerAccount(settings_.contactEmail); !a) return a.error();

    const json request = {{"identifiers", json::array({{{"type", "dns"}, {"value", domain}}})}};
    const std::string newOrder = session_.directory().newOrder;
    auto created = session_.postJson(newOrder, request.dump());
    if (!created) return created.error();
    const JsonAnswer& order = *created;
    const std::string orderUrl = order.location;
    if (orderUrl.rfind("https://", 0) != 0 || !order.body.contains("authorizations") ||
        !order.body["authorizations"].is_array() || !isHttpsUrl(order.body.value("finalize", json())))
      return failure(AcmeErrc::BadAnswer, newOrder + " gave an order without its URLs");
    for (const json& authz : order.body["authorizations"]) {
      if (!isHttpsUrl(authz)) return failure(AcmeErrc::BadAnswer, orderUrl + " lists an authorization that is no URL");
      if (auto done = authorize(authz.get<std::string>(), domain, type); !done) return done.error();
    }

    auto ready = poll(orderUrl, {"pending"}, std::nullopt, AcmeErrc::OrderInvalid);
    if (!ready) return ready.error();
    const json& readyOrder = *ready;
    if (stringField(readyOrder, "status") != "ready")
      return failure(AcmeErrc::OrderInvalid,
                     orderUrl + " is " + loggable(stringField(readyOrder, "status"), 40) + " " + errorText(readyOrder));
    return finalize(orderUrl, readyOrder, domain);
  }

  // The CA's Retry-After on the error answer that ended run(), when it sent one.
  std::optional<std::chrono::seconds> retryAfter() const { return session_.retryAfter(); }

 private:
  Result<void> authorize(const std::string& url, const std::string& domain, ChallengeType type) {
    auto got = session_.postJson(url, "");
    if (!got) return got.error();
    const json& authz = got->body;
    const json identifier = authz.value("identifier", json::object());
    if (!identifier.is_object() || !equalNoCase(stringField(identifier, "value"), domain))
      return failure(AcmeErrc::BadAnswer, url + " authorizes another name than " + domain);
    const std::string status = stringField(authz, "status");
    if (status == "valid") return {};  // the CA still trusts an earlier validation
    if (status != "pending") return failure(AcmeErrc::ChallengeInvalid, url + " is " + loggable(status, 40));

    const char* wanted = type == ChallengeType::Http01 ? "http-01" : "tls-alpn-01";
    const json* challenge = nullptr;
    if (const auto list = authz.find("challenges"); list != authz.end() && list->is_array())
      for (const json& c : *list)
        if (c.is_object() && stringField(c, "type") == wanted) challenge = &c;
    if (!challenge) return failure(AcmeErrc::Refused, url + " offers no " + wanted + " challenge");
    const std::string token = stringField(*challenge, "token");
    const json challengeUrl = challenge->value("url", json());
    if (!plausibleToken(token) || !isHttpsUrl(challengeUrl))
      return failure(AcmeErrc::BadAnswer, url + " gives a " + wanted + " challenge without a usable token or URL");

    const std::string keyAuthorization = token + "." + jwkThumbprint(accountKey_);
    Publication publication(responder_);
    if (type == ChallengeType::Http01) {
      publication.http01(token, keyAuthorization);
    } else {
      const auto cert = makeTlsAlpn01Certificate(domain, keyAuthorization);
      if (!cert) return cert.error();
      publication.tlsAlpn01(domain, *cert);
    }
    auto answered = session_.postJson(challengeUrl.get<std::string>(), "{}");
    if (!answered) return answered.error();

    auto result = poll(url, {"pending"}, answered->retryAfter, AcmeErrc::ChallengeInvalid);
    if (!result) return result.error();
    const json& final = *result;
    if (stringField(final, "status") == "valid") return {};
    std::string why;
    if (const auto list = final.find("challenges"); list != final.end() && list->is_array())
      for (const json& c : *list)
        if (c.is_object() && stringField(c, "type") == wanted) why = errorText(c);
    return failure(AcmeErrc::ChallengeInvalid, domain + ": " + wanted + " failed" + (why.empty() ? "" : ": " + why));
  }

  Result<Issued> finalize(const std::string& orderUrl, const json& order, const std::string& domain) {
    Pkey certKey = generateP256Key();
    const auto csr = makeCsrDer(domain, certKey.get());
    if (!csr) return csr.error();
    const std::string finalizeUrl = stringField(order, "finalize");
    if (finalizeUrl.rfind("https://", 0) != 0) return failure(AcmeErrc::BadAnswer, orderUrl + " has no finalize URL");
    const json request = {{"csr", base64url(*csr)}};
    auto answered = session_.postJson(finalizeUrl, request.dump(), ProblemMeaning::OrderInvalid);
    if (!answered) return answered.error();

    auto done =
        poll(orderUrl, {"ready", "processing"}, answered->retryAfter, AcmeErrc::OrderInvalid);
    if (!done) return done.error();
    const json& valid = *done;
    if (stringField(valid, "status") != "valid")
      return failure(AcmeErrc::OrderInvalid,
                     orderUrl + " is " + loggable(stringField(valid, "status"), 40) + " " + errorText(valid));
    const json certificateUrl = valid.value("certificate", json());
    if (!isHttpsUrl(certificateUrl)) return failure(AcmeErrc::BadAnswer, orderUrl + " is valid without a certificate");

    auto chain = session_.postAsGetRaw(certificateUrl.get<std::string>());
    if (!chain) return chain.error();
    std::string chainPem = std::move(chain->body);
    if (!chainLeafMatchesKey(chainPem, certKey.get()))
      return failure(AcmeErrc::BadAnswer, certificateUrl.get<std::string>() + " is no chain for the key we sent");
    return Issued{std::move(chainPem), privateKeyPem(certKey.get())};
  }

  // POST-as-GET on `url` while its status is one of `waiting`; the CA's Retry-After is followed, bounded by
  // maxPollInterval, and the whole wait by orderTimeout.
  Result<json> poll(const std::string& url, std::initializer_list<std::string_view> waiting,
                     std::optional<std::chrono::seconds> retryAfter, AcmeErrc onTimeout) {
    std::chrono::milliseconds backoff = kFirstPollInterval;
    for (bool first = true;; first = false) {
      if (!first || retryAfter) {
        const auto now = Clock::now();
        if (now >= deadline_)
          return failure(onTimeout,
                         url + " did not finish within " + std::to_string(settings_.orderTimeout.count()) + " s");
        // The last wait is cut short so that one more look happens right at the deadline.
        const auto delay =
            std::min<std::chrono::milliseconds>(pollDelay(retryAfter, backoff, settings_.maxPollInterval),
                                                std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
        if (!cancel_.sleepFor(delay)) return failure(AcmeErrc::Transport, url + ": cancelled");
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, settings_.maxPollInterval);
      }
      auto got = session_.postJson(url, "");
      if (!got) return got.error();
      JsonAnswer& answer = *got;
      const std::string status = stringField(answer.body, "status");
      if (status.empty()) return failure(AcmeErrc::BadAnswer, url + " has no status");
      if (std::find(waiting.begin(), waiting.end(), status) == waiting.end()) return std::move(answer.body);
      retryAfter = answer.retryAfter;
    }
  }

  const ClientSettings& settings_;
  CancelFlag& cancel_;
  ChallengeResponder& responder_;
  EVP_PKEY* accountKey_;
  Transport transport_;
  Session session_;
  const Clock::time_point deadline_;
};

}  // namespace

const char* errorCategoryName(AcmeErrc) { return "acme"; }

std::string_view errorMessage(AcmeErrc e) {
  switch (e) {
    case AcmeErrc::Transport: return "the ACME server could not be reached";
    case AcmeErrc::BadAnswer: return "the ACME server gave an answer outside the protocol";
    case AcmeErrc::RateLimited: return "the ACME server limits the rate of requests";
    case AcmeErrc::ChallengeInvalid: return "the ACME server could not validate the challenge";
    case AcmeErrc::OrderInvalid: return "the ACME order failed";
    case AcmeErrc::Refused: return "the ACME server refused the request";
    case AcmeErrc::KeyStore: return "the ACME account key could not be read or written";
  }
  return "unknown ACME error";
}

Client::Client(ClientSettings settings) : settings_(std::move(settings)), cancel_(std::make_unique<CancelFlag>()) {}
Client::~Client() = default;

void Client::cancel() { cancel_->cancel(); }

Result<Issued> Client::obtain(const std::string& domain, ChallengeType type, ChallengeResponder& responder) {
  retryAfter_.reset();
  if (cancel_->cancelled()) return failure(AcmeErrc::Transport, "cancelled");
  auto key = loadOrCreateAccountKey(settings_.accountKeyFile);
  if (!key) return key.error();
  try {
    Flow flow(settings_, *cancel_, responder, key->get());
    auto issued = flow.run(domain, type);
    if (!issued) retryAfter_ = flow.retryAfter();
    return issued;
  } catch (const nlohmann::json::exception& e) {
    // Every field is checked before use; this is the last line against an answer shaped in a way not foreseen.
    return failure(AcmeErrc::BadAnswer, std::string("unexpected JSON from the ACME server: ") + e.what());
  }
}

}  // namespace qs::acme
