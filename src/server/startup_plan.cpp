#include "server/startup_plan.h"

#include "acme/host_policy.h"
#include "console/console_client.h"
#include "core/format.h"
#include "metrics/access.h"
#include "server/start_errc.h"

namespace qs::server {

namespace {

constexpr const char* kDefaultDomain = "localhost";
// No contact address unless the operator gives one: the CA refuses placeholder addresses, and RFC 8555 allows
// an account without a contact.
constexpr const char* kDefaultContactEmail = "";

std::string valueOr(std::string value, std::string fallback) { return value.empty() ? fallback : value; }

// The words of DOMAIN that turn TLS off, as written (letter case counts).
bool plainHttpAsked(std::string_view domain) { return domain == "none" || domain == "off" || domain == "disabled"; }

}  // namespace

Result<StartupPlan> planStartup(const std::function<std::string(const char*)>& env, const CertificatePair& found) {
  StartupPlan plan;
  auto shared = SharedStoreSettings::fromEnvironment(env);
  if (!shared) return shared.error();
  plan.sharedStore = std::move(*shared);

  const std::string domain(trimSpace(env("DOMAIN")));
  plan.certificates = found;
  if (found.found)
    plan.mode = ServingMode::CertificateFiles;
  else if (plainHttpAsked(domain))
    plan.mode = ServingMode::PlainHttp;
  else
    plan.mode = ServingMode::AutomaticCertificates;
  // Challenges of the certificate authority would reach whichever node the balancer picks.
  if (plan.sharedStore.shared() && plan.mode == ServingMode::AutomaticCertificates)
    return Error{StartErrc::SharedStoreWithAutomaticCertificates};

  plan.httpsPort = valueOr(env("HTTPS_PORT"), "443");
  plan.httpPort = valueOr(env("HTTP_PORT"), valueOr(env("PORT"), "80"));

  AutomaticCertificateSettings& automatic = plan.automatic;
  automatic.domain = domain.empty() ? std::string(kDefaultDomain) : domain;
  automatic.certDir = valueOr(env("CERT_DIR"), "./certs");
  automatic.directoryUrl = valueOr(env("QS_ACME_DIRECTORY"), std::string(acme::kLetsEncryptProduction));
  automatic.caBundle = env("QS_ACME_CA_BUNDLE");
  automatic.contactEmail = valueOr(std::string(trimSpace(env("SSL_EMAIL"))), kDefaultContactEmail);

  if (const std::string addr(trimSpace(env("QS_METRICS_ADDR"))); !addr.empty()) {
    auto listen = metrics::parseListenAddress(addr);
    if (!listen) return listen.error();
    plan.metrics = MetricsSettings{listen->host, listen->port, std::string(trimSpace(env("QS_METRICS_TOKEN")))};
    if (plan.metrics.token.empty() && !metrics::isLoopbackHost(plan.metrics.host))
      return Error{StartErrc::MetricsWithoutToken};
  }
  plan.net = NetSettings::fromEnvironment(env);
  plan.update = update::UpdateSettings::fromEnvironment(env);
  plan.afterUpgrade = env(update::kUpgradeRestartVariable) == "1";
  plan.consoleSocket = std::filesystem::path(".") / console::kConsoleSocketName;
  return plan;
}

}  // namespace qs::server
