#pragma once
// Certificate discovery and the TLS settings of the HTTPS server.
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace boost::asio::ssl {
class context;
}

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

// A server context with the pair loaded, TLS 1.2 as the lowest version and ALPN "http/1.1".
Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTLSContext(const CertificatePair& pair);

}  // namespace qs
