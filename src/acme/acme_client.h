#pragma once
// An ACME (RFC 8555) client: blocking calls on libcurl, meant to run on a thread of its own (the certificate
// manager's), never on a connection thread. libcurl runs without its own signal handling, so the process must
// ignore SIGPIPE (the server does).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"
#include "core/result.h"

namespace qs::acme {

enum class AcmeErrc {
  Transport = 1,     // the CA could not be reached or a request timed out
  BadAnswer,         // the CA answered something that is not the protocol (garbage, missing fields)
  RateLimited,       // 429 / urn:ietf:params:acme:error:rateLimited (Client::retryAfter() set when the CA said)
  ChallengeInvalid,  // the CA could not validate the challenge
  OrderInvalid,      // the order ended invalid, or finalize was refused
  Refused,           // any other problem document from the CA
  KeyStore,          // the account key could not be read or written
};

}  // namespace qs::acme

QS_ERROR_CODE_ENUM(qs::acme, AcmeErrc);

namespace qs::acme {

enum class ChallengeType { Http01, TlsAlpn01 };

// The server's side of answering a challenge; the certificate manager implements it. Calls come from the
// client's thread; implementations must be thread-safe.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual void publishHttp01(const std::string& token, const std::string& keyAuthorization) = 0;
  virtual void withdrawHttp01(const std::string& token) = 0;
  // The RFC 8737 certificate (PEM) to serve to a hello offering only "acme-tls/1" for `domain`.
  virtual void publishTlsAlpn01(const std::string& domain, const std::string& certPem, const std::string& keyPem) = 0;
  virtual void withdrawTlsAlpn01(const std::string& domain) = 0;
};

struct ClientSettings {
  std::string directoryUrl;
  std::string caBundle;                  // empty: the system trust store
  std::string contactEmail;              // empty: the account is created without a contact
  std::filesystem::path accountKeyFile;  // PEM; made (0600) on first use and reused
  std::chrono::seconds requestTimeout{30};
  std::chrono::seconds maxPollInterval{10};
  std::chrono::seconds orderTimeout{300};  // polling gives up after this
};

struct Issued {
  std::string chainPem;  // leaf first
  std::string keyPem;    // the fresh P-256 key the CSR was made for
};

// Where the certificate manager's orders go: the ACME client in production, a stand-in CA in tests. A failure's
// detail is for the operator's log and never holds a key.
class Issuer {
 public:
  virtual ~Issuer() = default;
  // One whole order for `domain` with one challenge type, answered through `responder`. Blocking.
  virtual Result<Issued> obtain(const std::string& domain, ChallengeType type, ChallengeResponder& responder) = 0;
  // The CA's Retry-After on the answer that ended the last obtain(), when it sent one; nothing after a success.
  // Read on the thread that called obtain().
  virtual std::optional<std::chrono::seconds> retryAfter() const = 0;
};

class CancelFlag;

class Client final : public Issuer {
 public:
  explicit Client(ClientSettings settings);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The whole flow for one domain with one challenge type: account (created or found), order, the one
  // challenge answered through `responder`, polling, finalize with a CSR for a fresh P-256 key, download.
  // Blocking; safe to call again after a failure. One call at a time per account key file.
  Result<Issued> obtain(const std::string& domain, ChallengeType type, ChallengeResponder& responder) override;
  std::optional<std::chrono::seconds> retryAfter() const override { return retryAfter_; }
  // Thread-safe, for shutting down: a running obtain() ends within about a second with a Transport failure
  // ("cancelled"), having withdrawn what it published, and every later call fails the same way at once.
  void cancel();

 private:
  ClientSettings settings_;
  std::unique_ptr<CancelFlag> cancel_;
  std::optional<std::chrono::seconds> retryAfter_;
};

}  // namespace qs::acme
