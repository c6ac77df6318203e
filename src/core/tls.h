#pragma once
// Certificate discovery for the manual certificate mode.
#include <functional>
#include <string>

namespace qs {

// True when the path's metadata can be read (following links) and it is not a directory.
bool fileExists(const std::string& path);

struct CertificatePair {
  std::string certFile;
  std::string keyFile;
  bool found = false;
};
using GetEnv = std::function<std::string(const char*)>;
// SSL_CERT/TLS_CERT with SSL_KEY/TLS_KEY first, then cert.pem+key.pem, fullchain.pem+privkey.pem,
// server.crt+server.key in the working directory.
CertificatePair findTLSCertificates(const GetEnv& getenv);

}  // namespace qs
