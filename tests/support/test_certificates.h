#pragma once
// Self-signed certificates made with the openssl tool, for tests that serve TLS in the test process.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "http/certificate_source.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qs::testing {

// A self-signed certificate for localhost with commonName name; keyType "ec" (P-256) or "rsa".
inline std::shared_ptr<const http::ServedCertificate> selfSigned(const TempDir& dir, const std::string& name,
                                                                 const std::string& keyType = "ec") {
  const auto cert = dir / (name + ".crt");
  const auto key = dir / (name + ".key");
  std::vector<std::string> argv{"openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key.string(),
                                "-out", cert.string()};
  if (keyType == "rsa") {
    argv.insert(argv.begin() + 2, {"-newkey", "rsa:2048"});
  } else {
    argv.insert(argv.begin() + 2, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  const auto made = runCommand(argv);
  if (made.exitCode != 0) throw std::runtime_error("openssl req failed: " + made.err);
  auto loaded = http::ServedCertificate::fromPem(readFile(cert), readFile(key));
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return *loaded;
}

}  // namespace qs::testing
