#include "server/serving_modes.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "acme/acme_client.h"
#include "acme/certificate_manager.h"
#include "server/metrics_gauges.h"
#include "core/event_log.h"
#include "core/stop_signal.h"
#include "http/server.h"
#include "server/acme_http.h"
#include "server/server_set.h"
#include "server/startup_plan.h"

namespace qs::server {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecurityLine = "Security: Fail2Ban active | Max. Upload: 32 GB | Upload-Timeout: 4 hrs";

// Opens the HTTP port that serves beside HTTPS; a port that cannot be bound is only a warning, as HTTPS
// still serves. True when it is bound.
bool listenSideHttp(const ModeContext& m, http::Server& server) {
  if (auto listened = m.servers.listen(server); !listened) {
    m.log.logf("WARN", "Could not bind HTTP port %s: %s", m.plan.httpPort.c_str(),
               listened.error().message().c_str());
    return false;
  }
  return true;
}

// Opens and starts the port the mode serves on; without it there is nothing to serve.
void startMainPort(const ModeContext& m, http::Server& server, const char* what, const std::string& port) {
  if (auto listened = m.servers.listen(server); !listened) {
    m.log.logf("ERROR", "Could not bind %s port %s: %s", what, port.c_str(), listened.error().message().c_str());
    m.stop.requestShutdownAfterFailure();
    return;
  }
  server.start();
}

// The cache folder holds the account key: only the server's user may read it. A folder that cannot be made
// is a warning; the orders then fail on their own and say so.
void prepareCertificateFolder(const std::string& certDir, EventLog& log) {
  std::error_code dirError;
  if (fs::create_directories(certDir, dirError)) ::chmod(certDir.c_str(), 0700);
  if (dirError || !fs::is_directory(certDir))
    log.logf("WARN", "Could not create certificate folder %s: %s", certDir.c_str(),
             (dirError ? dirError : std::make_error_code(std::errc::not_a_directory)).message().c_str());
}

}  // namespace

void servePlainHttp(const ModeContext& m) {
  http::Server& server = m.servers.add(m.plan.httpPort, std::nullopt);
  m.log.logf("START", "quillSparrow Server running on HTTP port %s (TLS disabled)", m.plan.httpPort.c_str());
  m.log.log("START", kSecurityLine);
  startMainPort(m, server, "HTTP", m.plan.httpPort);
}

void serveCertificateFiles(const ModeContext& m) {
  const CertificatePair& pair = m.plan.certificates;
  http::Server& fallback = m.servers.add(m.plan.httpPort, std::nullopt);
  auto certificate = http::ServedCertificate::fromFiles(pair.certFile, pair.keyFile);
  http::Server* https = nullptr;
  if (certificate) {
    http::TlsSettings settings;
    settings.certificates = std::make_shared<http::FixedCertificateSource>(*certificate);
    https = &m.servers.add(m.plan.httpsPort, std::move(settings));
    addCertificateGauge(metrics::process(), [leaf = *certificate] { return notAfterOf(leaf->leaf()); });
  }
  m.log.logf("START", "quillSparrow Server running with manual certificates (%s, %s)", pair.certFile.c_str(),
             pair.keyFile.c_str());
  m.log.logf("START", "HTTPS: Port %s | HTTP Fallback: Port %s", m.plan.httpsPort.c_str(), m.plan.httpPort.c_str());
  m.log.log("START", kSecurityLine);
  if (listenSideHttp(m, fallback)) fallback.start();
  if (!certificate) {
    // A pair that cannot be loaded fails serving at once, like any other fatal HTTPS failure.
    m.log.logf("ERROR", "HTTPS Server error: %s", certificate.error().message().c_str());
    m.stop.requestShutdownAfterFailure();
    return;
  }
  startMainPort(m, *https, "HTTPS", m.plan.httpsPort);
}

void serveAutomaticCertificates(const ModeContext& m) {
  const AutomaticCertificateSettings& s = m.plan.automatic;
  prepareCertificateFolder(s.certDir, m.log);
  acme::ClientSettings clientSettings;
  clientSettings.directoryUrl = s.directoryUrl;
  clientSettings.caBundle = s.caBundle;
  clientSettings.contactEmail = s.contactEmail;
  clientSettings.accountKeyFile = acme::CertificateCache(s.certDir, s.directoryUrl).accountKeyFile();
  auto client = std::make_shared<acme::Client>(clientSettings);
  // An order still running at shutdown ends at once instead of talking to the CA while the process exits.
  m.stop.onFire([client] { client->cancel(); });
  // Lives until the process ends: handshakes, the HTTP port and the warm-up all hold on to it.
  auto manager = std::make_shared<acme::CertificateManager>(acme::ManagerSettings{s.domain, s.directoryUrl, s.certDir},
                                                            client, m.clock, m.log);
  manager->loadCache();
  addCertificateGauge(metrics::process(), [manager] { return manager->notAfter(); });

  const http::Router& routes = m.routes;
  http::Server& httpServer = m.servers.add(m.plan.httpPort, std::nullopt, [manager, &routes](http::Exchange& ex) {
    return acmeChallengeHandler(ex, *manager, routes);
  });
  http::TlsSettings settings;
  settings.certificates = manager;
  settings.protocols = {"h2", "http/1.1", "acme-tls/1"};
  http::Server& https = m.servers.add(m.plan.httpsPort, std::move(settings));
  m.log.logf("START", "Automatic Let's Encrypt SSL active for domain: %s", s.domain.c_str());
  m.log.logf("START", "Certificate cache: %s (automatic renewal)", s.certDir.c_str());
  m.log.logf("START", "HTTPS: Port %s (secured) | HTTP: Port %s (ACME challenge & fallback)",
             m.plan.httpsPort.c_str(), m.plan.httpPort.c_str());
  m.log.log("START", kSecurityLine);
  if (listenSideHttp(m, httpServer)) {
    manager->setHttpChallengeAvailable(true);
    httpServer.start();
  }
  manager->start();
  // Moves the first order, which can take seconds, away from the first client's handshake.
  std::thread([&stop = m.stop, &log = m.log, manager, domain = s.domain] {
    if (stop.waitFor(std::chrono::milliseconds(1500))) return;
    log.logf("SSL", "Checking / initializing Let's Encrypt certificate for '%s'...", domain.c_str());
    if (const auto ready = manager->ensureCertificate(); !ready)
      log.logf("SSL-WARN", "Notice regarding certificate retrieval for %s: %s", domain.c_str(),
               ready.error().message().c_str());
    else
      log.logf("SSL", "Let's Encrypt SSL certificate for '%s' is valid and ready!", domain.c_str());
  }).detach();
  startMainPort(m, https, "HTTPS", m.plan.httpsPort);
}

}  // namespace qs::server
