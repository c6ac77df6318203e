#pragma once
// Debian's pebble (an ACME test CA) and pebble-challtestsrv (its mock DNS and challenge responders) as real
// processes on loopback, for tests of the ACME client and of the server's automatic certificates.
//
//   if (!Pebble::installed()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps.sh installs it)";
//   PebbleOptions options;  // (g++ warns about designated initializers that leave members out)
//   options.httpPort = serverHttpPort;
//   options.tlsPort = serverHttpsPort;
//   Pebble pebble(options);
//   ... client settings: directoryUrl = pebble.directoryUrl(), caBundle = pebble.apiCaFile() ...
//   openssl/curl trust for what pebble issued: pebble.rootPem() (+ pebble.intermediatePem()).
//
// Every name resolves to 127.0.0.1 (AAAA has no answer, so the validator never dials ::1). Pebble runs
// with no random validation sleep, no authorization reuse and, unless asked, no rejected nonces.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace qs::testing {

class ServerProcess;

struct PebbleOptions {
  // The port pebble's validator connects to for http-01: the server under test's HTTP port. 0: a free port
  // on which pebble-challtestsrv answers http-01 itself (publish with addHttp01).
  int httpPort = 0;
  // The port pebble's validator connects to for tls-alpn-01: the server under test's HTTPS port. 0: a free
  // port (see tlsPort()) that nothing listens on until the test serves it.
  int tlsPort = 0;
  int nonceRejectPercent = 0;                     // PEBBLE_WFE_NONCEREJECT
  std::optional<int> certificateValiditySeconds;  // pebble's default: 5 years
  int authzReusePercent = 0;                      // PEBBLE_AUTHZREUSE
};

class Pebble {
 public:
  // Both programs are on this machine.
  static bool installed();

  // Starts challtestsrv, then pebble, and waits until the directory answers; throws std::runtime_error
  // (with pebble's output) when that fails.
  explicit Pebble(PebbleOptions options = {});
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  std::string directoryUrl() const;         // https://127.0.0.1:<port>/dir
  std::filesystem::path apiCaFile() const;  // the CA of pebble's own HTTPS listeners (the CA bundle)
  int httpPort() const { return httpPort_; }
  int tlsPort() const { return tlsPort_; }
  int acmePort() const { return acmePort_; }

  // The issuing root and intermediate of the running pebble (both change on every start of pebble).
  std::string rootPem() const;
  std::string intermediatePem() const;

  // Stops pebble only (challtestsrv keeps running); start() brings it back on the same ports with a new CA.
  void stop();
  void start();
  bool running() const;
  // Everything pebble wrote since its last start.
  std::string log() const;

  // pebble-challtestsrv's http-01 responder (only when PebbleOptions::httpPort was 0).
  bool addHttp01(const std::string& token, const std::string& content) const;
  bool removeHttp01(const std::string& token) const;

 private:
  void launch();
  bool managementAnswers() const;
  bool manage(const std::string& path, const std::string& json) const;
  std::string fetchManagement(const std::string& path) const;

  PebbleOptions options_;
  TempDir dir_;
  int acmePort_ = 0, managementPort_ = 0, dnsPort_ = 0, challengeManagementPort_ = 0;
  int httpPort_ = 0, tlsPort_ = 0;
  std::unique_ptr<ServerProcess> challtestsrv_;
  std::unique_ptr<ServerProcess> pebble_;
};

}  // namespace qs::testing
