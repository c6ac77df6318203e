#include "acme/acme_client.h"

#include <algorithm>

#include "acme/certificates.h"
#include "acme/crypto.h"
#include "acme/session.h"
#include "acme/transport.h"

namespace qs::acme {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class AcmeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "acme"; }
  std::string message(int value) const override {
    switch (static_cast<AcmeErrc>(value)) {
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
};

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

  Outcome<Issued> run(const std::string& domain, ChallengeType type) {
    if (auto d = session_.fetchDirectory(settings_.directoryUrl); failed(d)) return *failed(d);
    if (auto a = session_.registerAccount(settings_.contactEmail); failed(a)) return *failed(a);

    const json request = {{"identifiers", json::array({{{"type", "dns"}, {"value", domain}}})}};
    const std::string newOrder = session_.directory().newOrder;
    auto created = session_.postJson(newOrder, request.dump());
    if (auto* f = failed(created)) return *f;
    const JsonAnswer& order = std::get<JsonAnswer>(created);
    const std::string orderUrl = order.location;
    if (orderUrl.rfind("https://", 0) != 0 || !order.body.contains("authorizations") ||
        !order.body["authorizations"].is_array() || !isHttpsUrl(order.body.value("finalize", json())))
      return failure(AcmeErrc::BadAnswer, newOrder + " gave an order without its URLs");
    for (const json& authz : order.body["authorizations"]) {
      if (!isHttpsUrl(authz)) return failure(AcmeErrc::BadAnswer, orderUrl + " lists an authorization that is no URL");
      if (auto done = authorize(authz.get<std::string>(), domain, type); failed(done)) return *failed(done);
    }

    auto ready = poll(orderUrl, {"pending"}, std::nullopt, AcmeErrc::OrderInvalid);
    if (auto* f = failed(ready)) return *f;
    const json& readyOrder = std::get<json>(ready);
    if (stringField(readyOrder, "status") != "ready")
      return failure(AcmeErrc::OrderInvalid,
                     orderUrl + " is " + loggable(stringField(readyOrder, "status"), 40) + " " + errorText(readyOrder));
    return finalize(orderUrl, readyOrder, domain);
  }

 private:
  Outcome<bool> authorize(const std::string& url, const std::string& domain, ChallengeType type) {
    auto got = session_.postJson(url, "");
    if (auto* f = failed(got)) return *f;
    const json& authz = std::get<JsonAnswer>(got).body;
    const json identifier = authz.value("identifier", json::object());
    if (!identifier.is_object() || !equalNoCase(stringField(identifier, "value"), domain))
      return failure(AcmeErrc::BadAnswer, url + " authorizes another name than " + domain);
    const std::string status = stringField(authz, "status");
    if (status == "valid") return true;  // the CA still trusts an earlier validation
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
      if (!cert) return failure(AcmeErrc::KeyStore, "could not make the tls-alpn-01 certificate");
      publication.tlsAlpn01(domain, *cert);
    }
    auto answered = session_.postJson(challengeUrl.get<std::string>(), "{}");
    if (auto* f = failed(answered)) return *f;

    auto result = poll(url, {"pending"}, std::get<JsonAnswer>(answered).retryAfter, AcmeErrc::ChallengeInvalid);
    if (auto* f = failed(result)) return *f;
    const json& final = std::get<json>(result);
    if (stringField(final, "status") == "valid") return true;
    std::string why;
    if (const auto list = final.find("challenges"); list != final.end() && list->is_array())
      for (const json& c : *list)
        if (c.is_object() && stringField(c, "type") == wanted) why = errorText(c);
    return failure(AcmeErrc::ChallengeInvalid, domain + ": " + wanted + " failed" + (why.empty() ? "" : ": " + why));
  }

  Outcome<Issued> finalize(const std::string& orderUrl, const json& order, const std::string& domain) {
    Pkey certKey = generateP256Key();
    const auto csr = certKey ? makeCsrDer(domain, certKey.get()) : std::nullopt;
    if (!csr) return failure(AcmeErrc::KeyStore, "could not make the certificate request");
    const std::string finalizeUrl = stringField(order, "finalize");
    if (finalizeUrl.rfind("https://", 0) != 0) return failure(AcmeErrc::BadAnswer, orderUrl + " has no finalize URL");
    const json request = {{"csr", base64url(*csr)}};
    auto answered = session_.postJson(finalizeUrl, request.dump(), ProblemMeaning::OrderInvalid);
    if (auto* f = failed(answered)) return *f;

    auto done =
        poll(orderUrl, {"ready", "processing"}, std::get<JsonAnswer>(answered).retryAfter, AcmeErrc::OrderInvalid);
    if (auto* f = failed(done)) return *f;
    const json& valid = std::get<json>(done);
    if (stringField(valid, "status") != "valid")
      return failure(AcmeErrc::OrderInvalid,
                     orderUrl + " is " + loggable(stringField(valid, "status"), 40) + " " + errorText(valid));
    const json certificateUrl = valid.value("certificate", json());
    if (!isHttpsUrl(certificateUrl)) return failure(AcmeErrc::BadAnswer, orderUrl + " is valid without a certificate");

    auto chain = session_.postAsGetRaw(certificateUrl.get<std::string>());
    if (auto* f = failed(chain)) return *f;
    std::string chainPem = std::move(std::get<HttpAnswer>(chain).body);
    if (!chainLeafMatchesKey(chainPem, certKey.get()))
      return failure(AcmeErrc::BadAnswer, certificateUrl.get<std::string>() + " is no chain for the key we sent");
    return Issued{std::move(chainPem), privateKeyPem(certKey.get())};
  }

  // POST-as-GET on `url` while its status is one of `waiting`; the CA's Retry-After is followed, bounded by
  // maxPollInterval, and the whole wait by orderTimeout.
  Outcome<json> poll(const std::string& url, std::initializer_list<std::string_view> waiting,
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
      if (auto* f = failed(got)) return *f;
      JsonAnswer& answer = std::get<JsonAnswer>(got);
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

const std::error_category& acmeCategory() {
  static const AcmeCategory category;
  return category;
}

std::error_code make_error_code(AcmeErrc e) { return {static_cast<int>(e), acmeCategory()}; }

Client::Client(ClientSettings settings) : settings_(std::move(settings)), cancel_(std::make_unique<CancelFlag>()) {}
Client::~Client() = default;

void Client::cancel() { cancel_->cancel(); }

std::variant<Issued, Failure> Client::obtain(const std::string& domain, ChallengeType type,
                                             ChallengeResponder& responder) {
  if (cancel_->cancelled()) return failure(AcmeErrc::Transport, "cancelled");
  auto key = loadOrCreateAccountKey(settings_.accountKeyFile);
  if (auto* f = failed(key)) return *f;
  try {
    Flow flow(settings_, *cancel_, responder, std::get<Pkey>(key).get());
    return flow.run(domain, type);
  } catch (const nlohmann::json::exception& e) {
    // Every field is checked before use; this is the last line against an answer shaped in a way not foreseen.
    return failure(AcmeErrc::BadAnswer, std::string("unexpected JSON from the ACME server: ") + e.what());
  }
}

}  // namespace qs::acme
