#include "core/tls.h"

#include <sys/stat.h>

namespace qs {

bool fileExists(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

CertificatePair findTLSCertificates(const GetEnv& getenv) {
  std::string cert = getenv("SSL_CERT");
  if (cert.empty()) cert = getenv("TLS_CERT");
  std::string key = getenv("SSL_KEY");
  if (key.empty()) key = getenv("TLS_KEY");
  if (!cert.empty() && !key.empty() && fileExists(cert) && fileExists(key)) return {cert, key, true};
  for (const auto& [c, k] : {std::pair{"cert.pem", "key.pem"}, std::pair{"fullchain.pem", "privkey.pem"},
                             std::pair{"server.crt", "server.key"}}) {
    if (fileExists(c) && fileExists(k)) return {c, k, true};
  }
  return {};
}

}  // namespace qs
