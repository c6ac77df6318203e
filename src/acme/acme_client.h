#pragma once
// An ACME (RFC 8555) client: blocking calls on libcurl, meant to run on a thread of its own (the certificate
// manager's), never on a connection thread. libcurl runs without its own signal handling, so the process must
// ignore SIGPIPE (the server does).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace qs::acme {

enum class AcmeErrc {
  Transport = 1,     // the CA could not be reached or a request timed out
  BadAnswer,         // the CA answered something that is not the protocol (garbage, missing fields)
  RateLimited,       // 429 / urn:ietf:params:acme:error:rateLimited (retryAfter set when the CA said)
  ChallengeInvalid,  // the CA could not validate the challenge
  OrderInvalid,      // the order ended invalid, or finalize was refused
  Refused,           // any other problem document from the CA
  KeyStore,          // the account key could not be read or written
};
const std::error_category& acmeCategory();
std::error_code make_error_code(AcmeErrc);

struct Failure {
  std::error_code code;
  std::string detail;                              // for the operator's log; never holds a key
  std::optional<std::chrono::seconds> retryAfter;  // from a Retry-After header, when the CA sent one
};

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

class CancelFlag;

class Client {
 public:
  explicit Client(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The whole flow for one domain with one challenge type: account (created or found), order, the one
  // challenge answered through `responder`, polling, finalize with a CSR for a fresh P-256 key, download.
  // Blocking; safe to call again after a failure. One call at a time per account key file.
  std::variant<Issued, Failure> obtain(const std::string& domain, ChallengeType type, ChallengeResponder& responder);
  // Thread-safe, for shutting down: a running obtain() ends within about a second with a Transport failure
  // ("cancelled"), having withdrawn what it published, and every later call fails the same way at once.
  void cancel();

 private:
  ClientSettings settings_;
  std::unique_ptr<CancelFlag> cancel_;
};

}  // namespace qs::acme

template <>
struct std::is_error_code_enum<qs::acme::AcmeErrc> : std::true_type {};
