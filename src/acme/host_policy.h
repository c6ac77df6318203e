#pragma once
// Which server names the automatic mode serves, and which names a public CA can issue for at all.
#include <string>
#include <string_view>

namespace qs::acme {

// Let's Encrypt's production directory: the default, and the one CA whose refusals are known in advance.
inline constexpr std::string_view kLetsEncryptProduction = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kLetsEncryptStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";

// A name as compared: lower case, without one trailing dot.
std::string normalizeHostName(std::string_view name);

// The host of a Host header: without a port, without IPv6 brackets, normalized.
std::string hostWithoutPort(std::string_view hostHeader);

// Only the domain; a hello without a server name (a client connecting by address) means the domain too.
class HostPolicy {
 public:
  explicit HostPolicy(std::string_view domain) : domain_(normalizeHostName(domain)) {}
  const std::string& domain() const { return domain_; }
  // serverName as the TLS layer hands it over (already normalized); empty: none was sent.
  bool allows(std::string_view serverName) const { return serverName.empty() || normalizeHostName(serverName) == domain_; }

 private:
  std::string domain_;
};

// Why a public CA would refuse to issue for the name, or empty when it may: a name without a dot, "localhost",
// a reserved top-level name (.test, .example, .invalid, .local, .localhost), an IP literal, or not a host name.
std::string whyNotPubliclyIssuable(std::string_view domain);

}  // namespace qs::acme
