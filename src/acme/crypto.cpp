#include "acme/crypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "acme/failure.h"

namespace qs::acme {
namespace fs = std::filesystem;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A big-endian number as exactly `width` bytes: a JWK or a signature must not lose leading zero bytes.
std::string fixedWidth(const BIGNUM* n, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), width) != width) return {};
  return out;
}

std::string coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  std::unique_ptr<BIGNUM, BnFree> n(raw);
  return fixedWidth(n.get(), 32);
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

// A key file is never decrypted here: OpenSSL's own pass-phrase prompt would read the terminal, or standard input,
// which is the operator's console, from a thread of the certificate manager.
int noPassphrase(char*, int, int, void*) { return -1; }

// A key file that cannot be written is the key store's failure: the manager decides on KeyStore, so errno goes
// into the text only.
Error keyStoreError(int err, const std::string& what) {
  return failure(AcmeErrc::KeyStore, systemError(err, what).message());
}

// Writes the whole text, then makes it durable under its final name; the directory entry is synced too.
Result<void> writeKeyFileAtomically(const fs::path& file, const std::string& text) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const fs::path temp = dir / (file.filename().string() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return keyStoreError(errno, "cannot create " + temp.string());
  // An older temporary file may carry wider permission bits than the ones open() was asked for.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int e = ok ? errno : err;
    ::unlink(temp.c_str());
    return keyStoreError(e, "cannot write " + file.string());
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (left == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  return base64url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256(std::string_view bytes) {
  std::string digest(32, '\0');
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_sha256(), nullptr);
  return digest;
}

Pkey generateP256Key() { return Pkey(EVP_EC_gen("P-256")); }

std::string privateKeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(len));
  return pem;
}

Pkey p256KeyFromPem(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key || !isP256(key.get())) return nullptr;
  return key;
}

Result<Pkey> loadOrCreateAccountKey(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) return failure(AcmeErrc::KeyStore, "cannot read the account key " + file.string());
    Pkey key = p256KeyFromPem(pem);
    if (!key) return failure(AcmeErrc::KeyStore, "the account key file " + file.string() + " holds no P-256 key");
    return key;
  }
  if (ec) return failure(AcmeErrc::KeyStore, "cannot read the account key " + file.string() + ": " + ec.message());
  Pkey key = generateP256Key();
  if (!key) return failure(AcmeErrc::KeyStore, "cannot make an account key");
  if (auto written = writeKeyFileAtomically(file, privateKeyPem(key.get())); !written) return written.error();
  return key;
}

std::string jwkJson(EVP_PKEY* key) {
  return R"({"crv":"P-256","kty":"EC","x":")" + base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X)) + R"(","y":")" +
         base64url(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("})";
}

std::string jwkThumbprint(EVP_PKEY* key) { return base64url(sha256(jwkJson(key))); }

std::string signJws(EVP_PKEY* key, const std::string& protectedJson, const std::string& payload) {
  const std::string protected64 = base64url(protectedJson);
  const std::string payload64 = base64url(payload);
  const std::string input = protected64 + "." + payload64;

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t derLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derLen, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1)
    return {};
  std::vector<unsigned char> der(derLen);
  if (EVP_DigestSign(ctx.get(), der.data(), &derLen, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return {};
  // OpenSSL signs in DER (an ASN.1 SEQUENCE of r and s); JWS wants the two numbers side by side.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return {};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  const std::string raw = fixedWidth(r, 32) + fixedWidth(s, 32);
  if (raw.size() != 64) return {};
  return R"({"protected":")" + protected64 + R"(","payload":")" + payload64 + R"(","signature":")" + base64url(raw) +
         R"("})";
}

}  // namespace qs::acme
