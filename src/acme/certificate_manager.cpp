#include "acme/certificate_manager.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <exception>
#include <utility>

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "metrics/metrics.h"

namespace qs::acme {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

std::optional<system_clock::time_point> timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return system_clock::from_time_t(::timegm(&tm));
}

std::optional<Validity> validityOf(X509* leaf) {
  const auto from = timeOf(X509_get0_notBefore(leaf));
  const auto until = timeOf(X509_get0_notAfter(leaf));
  if (!from || !until) return std::nullopt;
  return Validity{*from, *until};
}

// True when the certificate names the domain (a DNS name, or the address for an IP literal).
bool covers(X509* leaf, const std::string& domain) {
  if (X509_check_host(leaf, domain.data(), domain.size(), 0, nullptr) == 1) return true;
  return X509_check_ip_asc(leaf, domain.c_str(), 0) == 1;
}

// Failures that another challenge type cannot cure: the CA is unreachable, limits us, or our own key store fails.
bool worthOtherType(const Error& f) {
  return f.code != make_error_code(AcmeErrc::Transport) && f.code != make_error_code(AcmeErrc::RateLimited) &&
         f.code != make_error_code(AcmeErrc::KeyStore);
}

// A client's server name as it may appear in a log line: no control characters (no forged lines), bounded.
std::string printable(std::string_view name) {
  std::string out;
  for (unsigned char c : name.substr(0, 253)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

std::string fileStamp(system_clock::time_point t) {
  std::string s = localDateTime(t);
  for (char& c : s)
    if (c == ' ' || c == ':') c = c == ' ' ? '-' : '.';
  return s;
}

}  // namespace

CertificateManager::CertificateManager(ManagerSettings settings, std::shared_ptr<Issuer> issuer, const Clock& clock,
                                       EventLog& log)
    : settings_(std::move(settings)),
      policy_(settings_.domain),
      cache_(settings_.cacheDir, settings_.directoryUrl),
      issuer_(std::move(issuer)),
      clock_(clock),
      log_(log) {
  if (settings_.directoryUrl == kLetsEncryptProduction) {
    const std::string why = whyNotPubliclyIssuable(policy_.domain());
    if (!why.empty())
      notIssuable_ = "Let's Encrypt cannot issue a certificate for '" + settings_.domain + "' (" + why +
                     "); set DOMAIN to this server's public domain name, or QS_ACME_DIRECTORY to another CA";
  }
}

CertificateManager::~CertificateManager() {
  {
    std::lock_guard lock(mutex_);
    state_.stopping = true;
  }
  wake_.notify_all();
  settled_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CertificateManager::start() { thread_ = std::thread([this] { run(); }); }

void CertificateManager::poke() {
  // Taking the lock orders this wake-up after a check the thread may be making, so it cannot be lost.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

Result<CertificateManager::Current> CertificateManager::install(const std::string& chainPem,
                                                                const std::string& keyPem) const {
  auto served = http::ServedCertificate::fromPem(chainPem, keyPem);
  if (!served) return served.error();
  const auto validity = validityOf((*served)->leaf());
  if (!validity) return Error{ManagerErrc::UnusableCertificate, "the certificate's validity period cannot be read"};
  if (!covers((*served)->leaf(), policy_.domain()))
    return Error{ManagerErrc::UnusableCertificate, "the certificate is not for " + policy_.domain()};
  return Current{*served, *validity};
}

void CertificateManager::loadCache() {
  if (!notIssuable_.empty()) return;
  const auto loaded = cache_.load(policy_.domain());
  std::string problem;
  if (!loaded) {
    if (loaded.error().code != CacheErrc::Damaged) {
      // Unreadable rather than damaged (permissions, say): left where it is for the operator to look at.
      log_.logf("SSL-WARN", "Certificate cache file %s could not be read (%s); a new certificate will be ordered",
                cache_.fileFor(policy_.domain()).c_str(), loaded.error().message().c_str());
      return;
    }
    problem = loaded.error().message();
  } else if (const auto& entry = *loaded) {
    auto current = install(entry->chainPem, entry->keyPem);
    if (current) {
      // An expired certificate is simply ordered again; its file is overwritten then.
      if (isCurrent(current->validity, clock_.wallNow()))
        current_.store(std::make_shared<const Current>(std::move(*current)));
      return;
    }
    problem = current.error().message();
  } else {
    return;
  }
  const auto file = cache_.fileFor(policy_.domain());
  if (const auto aside = cache_.moveAside(policy_.domain(), fileStamp(clock_.wallNow()))) {
    log_.logf("SSL-WARN", "Certificate cache file %s could not be used (%s); moved to %s, a new certificate will be ordered",
              file.c_str(), problem.c_str(), aside->c_str());
  } else {
    log_.logf("SSL-WARN", "Certificate cache file %s could not be used (%s); a new certificate will be ordered",
              file.c_str(), problem.c_str());
  }
}

std::shared_ptr<const CertificateManager::Current> CertificateManager::servable() const {
  auto current = current_.load();
  if (current && isCurrent(current->validity, clock_.wallNow())) return current;
  return nullptr;
}

std::string CertificateManager::unavailableText(const OrderState& s, steady_clock::time_point now) const {
  std::string text = "no certificate for " + policy_.domain() + " yet: ";
  if (!s.lastOrder) text += s.lastOrder.error().message();
  if (const auto until = s.backoff.until(); until && *until > now)
    text += " (next attempt in " + durationString(std::chrono::ceil<std::chrono::seconds>(*until - now)) + ")";
  return text;
}

http::CertificateChoice CertificateManager::choose(const http::ClientHello& hello) {
  // A validation connection: it offers nothing but the challenge protocol and gets the challenge certificate.
  if (hello.protocols.size() == 1 && hello.protocols.front() == "acme-tls/1") {
    const std::string name = hello.serverName.empty() ? policy_.domain() : hello.serverName;
    {
      auto table = challenges_.lock();
      if (auto it = table->tlsAlpn01.find(name); it != table->tlsAlpn01.end())
        return http::CertificateChoice::serve(it->second);
    }
    return http::CertificateChoice::refuse(http::HandshakeErrc::NoCertificate,
                                           "no tls-alpn-01 challenge is pending for " + name);
  }
  if (!policy_.allows(hello.serverName))
    return http::CertificateChoice::refuse(http::HandshakeErrc::UnknownServerName,
                                           "host \"" + printable(hello.serverName) + "\" not configured in HostWhitelist");
  if (const auto current = servable()) return http::CertificateChoice::serve(current->certificate);
  if (!notIssuable_.empty()) return http::CertificateChoice::refuse(http::HandshakeErrc::NoCertificate, notIssuable_);

  const auto now = clock_.monotonicNow();
  std::shared_ptr<http::ReadySignal> ready;
  {
    std::lock_guard lock(mutex_);
    if (!state_.ordering && !state_.backoff.allows(now))
      return http::CertificateChoice::refuse(http::HandshakeErrc::NoCertificate, unavailableText(state_, now));
    state_.wanted = true;
    ready = state_.ready;
  }
  wake_.notify_one();
  return http::CertificateChoice::wait(std::move(ready));
}

Result<void> CertificateManager::ensureCertificate() {
  if (servable()) return {};
  if (!notIssuable_.empty()) return Error{ManagerErrc::NotIssuable, notIssuable_};
  std::unique_lock lock(mutex_);
  const auto now = clock_.monotonicNow();
  if (!state_.ordering && !state_.backoff.allows(now))
    return Error{ManagerErrc::BackingOff, unavailableText(state_, now)};
  // The order running now, or the next one to start, is the one that decides.
  const std::uint64_t target = state_.finished + 1;
  state_.wanted = true;
  wake_.notify_one();
  settled_.wait(lock, [&] { return state_.finished >= target || state_.stopping; });
  if (servable()) return {};
  if (!state_.lastOrder) return state_.lastOrder.error();
  return Error{ManagerErrc::Stopped};
}

NextStep CertificateManager::nextStep(steady_clock::time_point now, system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  return nextStepLocked(now, wall);
}

NextStep CertificateManager::nextStepLocked(steady_clock::time_point now, system_clock::time_point wall) const {
  const auto current = current_.load();
  const OrderNeed need{current ? std::optional<Validity>(current->validity) : std::nullopt, state_.wanted,
                       notIssuable_.empty()};
  return decideNextStep(need, state_.backoff, now, wall);
}

void CertificateManager::run() {
  std::unique_lock lock(mutex_);
  while (!state_.stopping) {
    const NextStep step = nextStepLocked(clock_.monotonicNow(), clock_.wallNow());
    if (step.kind != NextStep::Kind::Obtain && step.kind != NextStep::Kind::Renew) {
      wake_.wait_for(lock, step.wait);
      continue;
    }
    state_.ordering = true;
    state_.wanted = false;
    lock.unlock();
    ordersStarted_.fetch_add(1);
    std::optional<std::chrono::seconds> retryAfter;
    Result<Issued> outcome = [&]() -> Result<Issued> {
      try {
        auto issued = runOrder();
        if (!issued) retryAfter = issuer_->retryAfter();
        return issued;
      } catch (const std::exception& e) {
        // The thread must outlive any one order: a fault in it is that order's failure.
        return Error{AcmeErrc::BadAnswer, e.what()};
      }
    }();
    finishOrder(std::move(outcome), retryAfter, step.kind == NextStep::Kind::Renew);
    lock.lock();
  }
}

Result<Issued> CertificateManager::runOrder() {
  const bool http = httpChallenge_.load();
  const ChallengeType first = http ? ChallengeType::Http01 : ChallengeType::TlsAlpn01;
  auto outcome = issuer_->obtain(policy_.domain(), first, *this);
  if (!outcome && worthOtherType(outcome.error())) {
    // http-01 needs the HTTP port; without it there is no other type to try.
    if (first == ChallengeType::Http01) return issuer_->obtain(policy_.domain(), ChallengeType::TlsAlpn01, *this);
    if (httpChallenge_.load()) return issuer_->obtain(policy_.domain(), ChallengeType::Http01, *this);
  }
  return outcome;
}

std::optional<std::chrono::system_clock::time_point> CertificateManager::notAfter() const {
  const auto current = current_.load();
  if (!current) return std::nullopt;
  return current->validity.notAfter;
}

void CertificateManager::finishOrder(Result<Issued> outcome, std::optional<std::chrono::seconds> retryAfter,
                                     bool renewal) {
  Error failed;  // set unless `fresh` is
  std::optional<Current> fresh;
  if (outcome) {
    if (auto installed = install(outcome->chainPem, outcome->keyPem)) {
      fresh = std::move(*installed);
      // The certificate is served even when the cache cannot keep it; the next start then orders again.
      if (const auto stored = cache_.store(policy_.domain(), CachedCertificate{outcome->chainPem, outcome->keyPem});
          !stored)
        log_.logf("SSL-WARN", "Could not save the certificate for %s in %s: %s", policy_.domain().c_str(),
                  cache_.directory().c_str(), stored.error().message().c_str());
      current_.store(std::make_shared<const Current>(*fresh));
    } else {
      failed = Error{ManagerErrc::UnusableCertificate,
                     "the CA issued an unusable certificate: " + installed.error().message()};
    }
  } else {
    failed = outcome.error();
  }

  metrics::process().renewals.add(fresh ? metrics::RenewalOutcome::Succeeded : metrics::RenewalOutcome::Failed);
  std::shared_ptr<http::ReadySignal> ready;
  std::chrono::seconds pause{0};
  bool dueAlready = false;
  {
    std::lock_guard lock(mutex_);
    if (fresh && dueForRenewal(fresh->validity, clock_.wallNow())) {
      // Kept all the same, but ordering again at once would only get another such certificate: the CA's
      // lifetimes are too short for the renewal rule, or our clock is off (a certificate not yet valid by it),
      // so the backoff paces the orders. The thread decides by the same rule, so the two cannot disagree.
      pause = state_.backoff.fail(clock_.monotonicNow(), std::nullopt);
      state_.lastOrder = Error{ManagerErrc::DueOnArrival};
      dueAlready = true;
    } else if (fresh) {
      state_.backoff.succeed();
      state_.lastOrder = {};
    } else {
      pause = state_.backoff.fail(clock_.monotonicNow(), retryAfter);
      state_.lastOrder = failed;
    }
    state_.ordering = false;
    // Whoever asked meanwhile is woken below and asks again if it still needs to.
    state_.wanted = false;
    ++state_.finished;
    ready = std::exchange(state_.ready, std::make_shared<http::ReadySignal>());
  }
  // Handshakes parked on this order ask again now: they get the certificate or the refusal.
  ready->fire();
  settled_.notify_all();

  if (fresh) {
    log_.logf("SSL", "Certificate for '%s' %s; valid until %s", policy_.domain().c_str(),
              renewal ? "renewed" : "obtained", localDateTime(fresh->validity.notAfter).c_str());
    if (dueAlready)
      log_.logf("SSL-WARN", "The new certificate for '%s' is already due for renewal; next attempt in %s",
                policy_.domain().c_str(), durationString(pause).c_str());
  } else {
    log_.logf("SSL-WARN", "Certificate order for '%s' failed: %s (next attempt in %s)", policy_.domain().c_str(),
              failed.message().c_str(), durationString(pause).c_str());
  }
}

std::optional<std::string> CertificateManager::http01Answer(std::string_view hostHeader, std::string_view token) const {
  if (hostWithoutPort(hostHeader) != policy_.domain()) return std::nullopt;
  auto table = challenges_.lock();
  if (auto it = table->http01.find(token); it != table->http01.end()) return it->second;
  return std::nullopt;
}

void CertificateManager::publishHttp01(const std::string& token, const std::string& keyAuthorization) {
  challenges_.lock()->http01[token] = keyAuthorization;
}

void CertificateManager::withdrawHttp01(const std::string& token) { challenges_.lock()->http01.erase(token); }

void CertificateManager::publishTlsAlpn01(const std::string& domain, const std::string& certPem,
                                          const std::string& keyPem) {
  auto served = http::ServedCertificate::fromPem(certPem, keyPem);
  if (!served) {
    log_.logf("SSL-WARN", "The tls-alpn-01 challenge certificate for %s cannot be used: %s", domain.c_str(),
              served.error().message().c_str());
    return;
  }
  challenges_.lock()->tlsAlpn01[normalizeHostName(domain)] = *served;
}

void CertificateManager::withdrawTlsAlpn01(const std::string& domain) {
  challenges_.lock()->tlsAlpn01.erase(normalizeHostName(domain));
}

}  // namespace qs::acme
