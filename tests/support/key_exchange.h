#pragma once
// Which key exchange group a TLS server picks, as openssl s_client reports it, and an OpenSSL configuration that
// makes OpenSSL's own default put P-384 first, as some systems' files do.
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qs::testing {

// Writes the configuration into dir and returns its path, for OPENSSL_CONF.
inline std::filesystem::path writeP384FirstOpenSslConfig(const std::filesystem::path& dir) {
  const auto path = dir / "p384-first.cnf";
  writeFile(path,
            "openssl_conf = openssl_init\n"
            "[openssl_init]\n"
            "ssl_conf = ssl_section\n"
            "[ssl_section]\n"
            "system_default = system_default_section\n"
            "[system_default_section]\n"
            "Groups = P-384:X25519:P-256\n");
  return path;
}

// The "Server Temp Key" of one handshake with 127.0.0.1:port ("X25519, 253 bits", "ECDH, secp384r1, 384 bits"):
// version is s_client's flag ("-tls1_2", "-tls1_3"), groups the client's offer in its order of preference.
// Empty when the handshake did not get that far.
inline std::string serverTempKey(int port, const std::string& version, const std::string& groups,
                                 const std::string& serverName = {}) {
  std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), version,
                                "-groups", groups};
  if (!serverName.empty()) argv.insert(argv.end(), {"-servername", serverName});
  const auto r = runCommand(argv);
  constexpr std::string_view kLabel = "Server Temp Key: ";
  const auto at = r.out.find(kLabel);
  if (at == std::string::npos) return {};
  const auto from = at + kLabel.size();
  return r.out.substr(from, r.out.find('\n', from) - from);
}

}  // namespace qs::testing
