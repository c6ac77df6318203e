#pragma once
// What the server is to do, read once from the environment before anything starts: which way it serves,
// on which ports, with which certificates, where its transfers live, and what it tells the operator about
// values it did not take. Building it starts nothing and touches no file.
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "core/tls.h"
#include "server/net_settings.h"
#include "server/shared_store.h"
#include "update/update.h"

namespace qs::server {

enum class ServingMode {
  PlainHttp,              // DOMAIN is none, off or disabled, and no certificate pair was found
  CertificateFiles,       // a certificate pair was found: HTTPS from the files, plain HTTP beside it
  AutomaticCertificates,  // otherwise: certificates from the CA for DOMAIN, its challenges on the HTTP port
};

// The automatic mode's CA and cache.
struct AutomaticCertificateSettings {
  std::string domain;        // DOMAIN, trimmed; default localhost
  std::string certDir;       // CERT_DIR; default ./certs
  std::string directoryUrl;  // QS_ACME_DIRECTORY; default Let's Encrypt's production directory
  std::string caBundle;      // QS_ACME_CA_BUNDLE; empty: the system trust store
  std::string contactEmail;  // SSL_EMAIL, trimmed; default none
};

// The metrics listener: none when QS_METRICS_ADDR is empty.
struct MetricsSettings {
  std::string host;   // an IP address or localhost
  std::string port;
  std::string token;  // QS_METRICS_TOKEN; required unless host is loopback
  bool enabled() const { return !port.empty(); }
};

struct StartupPlan {
  ServingMode mode = ServingMode::AutomaticCertificates;
  std::string httpPort;   // HTTP_PORT, else PORT, else 80
  std::string httpsPort;  // HTTPS_PORT, else 443
  CertificatePair certificates;  // the pair served in CertificateFiles mode
  AutomaticCertificateSettings automatic;
  NetSettings net;
  MetricsSettings metrics;
  SharedStoreSettings sharedStore;
  update::UpdateSettings update;
  // Started by a self-upgrade (QS_UPGRADE_RESTART=1): binds wait for the ports of the process it replaces.
  bool afterUpgrade = false;
  std::filesystem::path consoleSocket;  // in the working directory
};

// The plan for env and the certificate pair found for it (findTLSCertificates). Fails, with the line to print
// before exiting with status 1, on an unusable QS_NODE_ID, a shared store with automatic certificates, or an
// unusable QS_METRICS_ADDR (malformed, or beyond loopback without QS_METRICS_TOKEN).
Result<StartupPlan> planStartup(const std::function<std::string(const char*)>& env, const CertificatePair& found);

}  // namespace qs::server
