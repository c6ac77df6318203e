#include "acme/certificate_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/fd_write.h"

namespace qs::acme {
namespace fs = std::filesystem;

namespace {

std::string shortHash(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 6 && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

// The domain as part of a file name: nothing in it can leave the directory or hide the file.
std::string fileSafe(const std::string& domain) {
  std::string out;
  for (unsigned char c : domain) out += (std::isalnum(c) || c == '-' || (c == '.' && !out.empty())) ? static_cast<char>(c) : '_';
  return out.empty() ? "_" : out;
}

std::error_code lastError() { return {errno, std::system_category()}; }

void ensureDirectory(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
}

}  // namespace

const char* errorCategoryName(CacheErrc) { return "acme.cache"; }

std::string_view errorMessage(CacheErrc e) {
  return e == CacheErrc::Damaged ? "the cache file holds no usable certificate and key" : "unknown cache error";
}

CertificateCache::CertificateCache(fs::path directory, std::string directoryUrl)
    : dir_(std::move(directory)), directoryUrl_(std::move(directoryUrl)) {}

fs::path CertificateCache::fileFor(const std::string& domain) const {
  return dir_ / (fileSafe(domain) + "+" + shortHash(directoryUrl_ + "\n" + domain) + ".pem");
}

fs::path CertificateCache::accountKeyFile() const { return dir_ / ("acme-account+" + shortHash(directoryUrl_) + ".key"); }

CachedCertificate CertificateCache::splitPem(const std::string& text) {
  CachedCertificate out;
  std::size_t at = 0;
  for (;;) {
    const auto begin = text.find("-----BEGIN ", at);
    if (begin == std::string::npos) break;
    const auto labelEnd = text.find("-----", begin + 11);
    if (labelEnd == std::string::npos) break;
    const std::string label = text.substr(begin + 11, labelEnd - (begin + 11));
    const std::string endMarker = "-----END " + label + "-----";
    const auto end = text.find(endMarker, labelEnd);
    if (end == std::string::npos) break;
    const std::string block = text.substr(begin, end + endMarker.size() - begin) + "\n";
    if (label == "CERTIFICATE") {
      out.chainPem += block;
    } else if (label.find("PRIVATE KEY") != std::string::npos && out.keyPem.empty()) {
      out.keyPem = block;
    }
    at = end + endMarker.size();
  }
  return out;
}

Result<std::optional<CachedCertificate>> CertificateCache::load(const std::string& domain) const {
  const fs::path file = fileFor(domain);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // No file, or no cache directory at all: nothing is cached.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<CachedCertificate>();
    return Error{lastError()};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error{lastError()};
  CachedCertificate entry = splitPem(text.str());
  if (entry.chainPem.empty() || entry.keyPem.empty()) return Error{CacheErrc::Damaged};
  return std::optional<CachedCertificate>(std::move(entry));
}

Result<void> CertificateCache::store(const std::string& domain, const CachedCertificate& entry) const {
  ensureDirectory(dir_);
  static std::atomic<unsigned> counter{0};
  const fs::path target = fileFor(domain);
  std::string tempName = ".";
  tempName += target.filename().string();
  tempName += ".tmp-";
  tempName += std::to_string(::getpid());
  tempName += '-';
  tempName += std::to_string(counter.fetch_add(1));
  const fs::path temp = dir_ / tempName;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error{lastError()};
  std::error_code ec = writeAll(fd, entry.keyPem + entry.chainPem) ? std::error_code{} : lastError();
  if (!ec && ::fsync(fd) != 0) ec = lastError();
  if (::close(fd) != 0 && !ec) ec = lastError();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = lastError();
  if (ec) {
    ::unlink(temp.c_str());
    return Error{ec};
  }
  // The rename itself is on disk only once the directory is.
  const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

Result<fs::path> CertificateCache::moveAside(const std::string& domain, const std::string& stamp) const {
  const fs::path file = fileFor(domain);
  const fs::path aside = fs::path(file.string() + ".damaged-" + stamp);
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) return Error{ec};
  return aside;
}

}  // namespace qs::acme
