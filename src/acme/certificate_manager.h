#pragma once
// The automatic mode's certificate source: the domain's certificate obtained over ACME on first need, kept in the
// cache directory across restarts, renewed in the background and swapped while serving; the challenges answered
// for the ACME client; and the CA spared a stream of orders by one backoff after a failure.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "acme/acme_client.h"
#include "acme/certificate_cache.h"
#include "acme/host_policy.h"
#include "acme/manager_errors.h"
#include "acme/renewal.h"
#include "core/guarded.h"
#include "http/certificate_source.h"

namespace qs {
class Clock;
class EventLog;
}  // namespace qs

namespace qs::acme {

struct ManagerSettings {
  std::string domain;  // as configured
  std::string directoryUrl;
  std::filesystem::path cacheDir;
};

class CertificateManager final : public http::CertificateSource, public ChallengeResponder {
 public:
  // `issuer` runs the orders (the ACME client in production); it is called on the manager's own thread only.
  CertificateManager(ManagerSettings settings, std::shared_ptr<Issuer> issuer, const Clock& clock, EventLog& log);
  // Stops the manager's thread, after the order in flight if there is one.
  ~CertificateManager() override;
  CertificateManager(const CertificateManager&) = delete;
  CertificateManager& operator=(const CertificateManager&) = delete;

  // Reads the domain's cached certificate; a file that cannot be used is moved aside. Before serving starts.
  void loadCache();
  // Starts the thread that runs orders and renewals.
  void start();
  // Whether the HTTP port listens, so http-01 can be answered; otherwise tls-alpn-01 is used.
  void setHttpChallengeAvailable(bool available) { httpChallenge_.store(available); }

  // For the warm-up: blocks the calling thread until the domain has a current certificate, or the attempt to
  // get one failed (the order's own error, or why none was started). Never call it on a connection thread.
  Result<void> ensureCertificate();
  // Wakes the manager's thread to look at the clock again (a clock moved by a test, for one).
  void poke();
  // What the manager's thread would do next, were it to look at the clock now; takes the order lock.
  NextStep nextStep(std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall);

  // The key authorization for an http-01 request for token with this Host header, when one is published.
  std::optional<std::string> http01Answer(std::string_view hostHeader, std::string_view token) const;

  const std::string& domain() const { return policy_.domain(); }
  // The end of the current certificate's validity; none before the first is installed. Thread-safe.
  std::optional<std::chrono::system_clock::time_point> notAfter() const;
  // The orders started so far, for tests and the operator.
  std::uint64_t ordersStarted() const { return ordersStarted_.load(); }

  http::CertificateChoice choose(const http::ClientHello& hello) override;

  void publishHttp01(const std::string& token, const std::string& keyAuthorization) override;
  void withdrawHttp01(const std::string& token) override;
  void publishTlsAlpn01(const std::string& domain, const std::string& certPem, const std::string& keyPem) override;
  void withdrawTlsAlpn01(const std::string& domain) override;

 private:
  struct Current {
    std::shared_ptr<const http::ServedCertificate> certificate;
    Validity validity;
  };
  struct Challenges {
    std::map<std::string, std::string, std::less<>> http01;  // token -> key authorization
    std::map<std::string, std::shared_ptr<const http::ServedCertificate>, std::less<>> tlsAlpn01;  // by domain
  };
  // Guarded by mutex_.
  struct OrderState {
    Backoff backoff;
    bool wanted = false;    // a handshake or the warm-up asked for an order
    bool ordering = false;  // an order is running on the manager's thread
    bool stopping = false;
    std::uint64_t finished = 0;  // orders ended, successful or not
    Result<void> lastOrder;      // how the last order ended
    std::shared_ptr<http::ReadySignal> ready = std::make_shared<http::ReadySignal>();
  };

  // A thin loop around nextStepLocked: it orders, or sleeps until the step's wait ends or it is woken.
  void run();
  NextStep nextStepLocked(std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wall) const;
  // One order, with the other challenge type tried once when the first fails for a reason it could cure.
  Result<Issued> runOrder();
  // retryAfter: the CA's, when the order failed and it sent one.
  void finishOrder(Result<Issued> outcome, std::optional<std::chrono::seconds> retryAfter, bool renewal);
  Result<Current> install(const std::string& chainPem, const std::string& keyPem) const;
  // The certificate to present now: the current one while inside its validity period, else none.
  std::shared_ptr<const Current> servable() const;
  std::string unavailableText(const OrderState& s, std::chrono::steady_clock::time_point now) const;

  ManagerSettings settings_;
  HostPolicy policy_;
  CertificateCache cache_;
  std::shared_ptr<Issuer> issuer_;
  const Clock& clock_;
  EventLog& log_;
  std::string notIssuable_;  // why the configured CA will never issue for the domain; empty when it may

  std::atomic<std::shared_ptr<const Current>> current_;
  std::atomic<bool> httpChallenge_{false};
  std::atomic<std::uint64_t> ordersStarted_{0};
  mutable Guarded<Challenges> challenges_;

  std::mutex mutex_;
  std::condition_variable wake_;     // the manager's thread
  std::condition_variable settled_;  // warm-up callers waiting for an order's end
  OrderState state_;
  std::thread thread_;
};

}  // namespace qs::acme
