#pragma once
// Certificates and their keys on disk, one file per CA directory and domain, so a certificate from one CA (a
// staging one, say) is never served when another is configured. Files are written whole or not at all.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error_category.h"
#include "core/result.h"

namespace qs::acme {

struct CachedCertificate {
  std::string chainPem;  // leaf first
  std::string keyPem;
};

enum class CacheErrc { Damaged = 1 };

}  // namespace qs::acme

QS_ERROR_CODE_ENUM(qs::acme, CacheErrc);

namespace qs::acme {

class CertificateCache {
 public:
  // directory: the cache directory (made 0700 when missing); directoryUrl: the CA's ACME directory.
  CertificateCache(std::filesystem::path directory, std::string directoryUrl);

  const std::filesystem::path& directory() const { return dir_; }
  std::filesystem::path fileFor(const std::string& domain) const;
  // The ACME account key for this CA.
  std::filesystem::path accountKeyFile() const;

  // Nothing when no file is cached; the pair; or an error (Damaged when the file holds no key and certificate,
  // else errno's).
  Result<std::optional<CachedCertificate>> load(const std::string& domain) const;
  // Replaces the domain's file atomically: a temporary file (0600), fsync, rename, fsync of the directory.
  Result<void> store(const std::string& domain, const CachedCertificate& entry) const;
  // Moves a file that cannot be used out of the way, keeping it for the operator; returns its new path.
  Result<std::filesystem::path> moveAside(const std::string& domain, const std::string& stamp) const;

  // Splits PEM text into its private key block and its certificate blocks (in order); the key or the chain
  // empty when absent.
  static CachedCertificate splitPem(const std::string& text);

 private:
  std::filesystem::path dir_;
  std::string directoryUrl_;
};

}  // namespace qs::acme
