// The account key, the JWS and the certificates the client makes, checked with OpenSSL directly.
#include "acme/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "acme/certificates.h"
#include "support/temp_dir.h"

namespace qs::acme {
namespace {

using nlohmann::json;
using qs::testing::readFile;
using qs::testing::TempDir;
using qs::testing::writeFile;

// A fixed P-256 key (d = 1094) whose x coordinate starts with a zero byte, so dropping leading zeros shows.
constexpr const char* kFixedKeyPem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAARGoAoGCCqGSM49\n"
    "AwEHoUQDQgAEANn+AGuUUbraBE1b8wutpiY7jZ8h3LBkd3w8LI0myPshCV3sCP3F\n"
    "Ulo1oDbKd7DnAwoQynCfkOOt6KBM09rd/Q==\n"
    "-----END EC PRIVATE KEY-----\n";
// Worked out by hand from the key's public point (openssl ec -text), with SHA-256 and base64url elsewhere.
constexpr const char* kFixedJwk = R"({"crv":"P-256","kty":"EC","x":"ANn-AGuUUbraBE1b8wutpiY7jZ8h3LBkd3w8LI0myPs",)"
                                  R"("y":"IQld7Aj9xVJaNaA2ynew5wMKEMpwn5DjreigTNPa3f0"})";
constexpr const char* kFixedThumbprint = "MpWUenQXihgJpHkupn4D8fzMKsAwft_O5eSDPU3SGrM";

// An independent decoder: OpenSSL's standard base64 after mapping the URL alphabet back and re-padding.
std::string fromBase64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "<invalid>";
  out.resize(static_cast<std::size_t>(n) - (s.size() - s.find_last_not_of('=') - 1));
  return out;
}

bool verifiesRawSignature(EVP_PKEY* key, const std::string& input, const std::string& raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLen),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(AcmeCrypto, Base64urlHasNoPaddingAndTheUrlAlphabet) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg"},
                        Case{std::string("\xfb\xff\xbf", 3), "-_-_"}, Case{std::string("\x00\x00", 2), "AAA"}}) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base64url(c.in), c.out);
  }
}

TEST(AcmeCrypto, JwkAndThumbprintMatchTheHandComputedValues) {
  const Pkey key = p256KeyFromPem(kFixedKeyPem);
  ASSERT_TRUE(key);
  EXPECT_EQ(jwkJson(key.get()), kFixedJwk);
  EXPECT_EQ(jwkThumbprint(key.get()), kFixedThumbprint);
}

TEST(AcmeCrypto, JwsSignatureIsRawRAndSOverTheSigningInput) {
  const Pkey key = p256KeyFromPem(kFixedKeyPem);
  ASSERT_TRUE(key);
  const std::string header =
      R"({"alg":"ES256","kid":"https://ca.example/acct/1","nonce":"n0","url":"https://ca.example/x"})";
  // Many signatures, so that some r or s starts with a zero byte and must still fill 32 bytes.
  for (const std::string& payload : {std::string(), std::string("{}"), std::string(R"({"csr":"MIIB?>"})")}) {
    for (int i = 0; i < 100; ++i) {
      const json jws = json::parse(signJws(key.get(), header, payload));
      ASSERT_EQ(jws.size(), 3u);
      const std::string p64 = jws.at("protected"), b64 = jws.at("payload"), s64 = jws.at("signature");
      for (const std::string& part : {p64, b64, s64}) ASSERT_EQ(part.find_first_of("=+/"), std::string::npos) << part;
      EXPECT_EQ(fromBase64url(p64), header);
      EXPECT_EQ(fromBase64url(b64), payload);
      const std::string raw = fromBase64url(s64);
      ASSERT_EQ(raw.size(), 64u);
      ASSERT_TRUE(verifiesRawSignature(key.get(), p64 + "." + b64, raw));
      EXPECT_FALSE(verifiesRawSignature(key.get(), p64 + "." + b64 + "x", raw));
    }
  }
}

TEST(AcmeCrypto, AccountKeyIsMadeOnceWithOwnerOnlyPermissionsAndReused) {
  TempDir dir;
  const auto file = dir / "account.key";
  auto first = loadOrCreateAccountKey(file);
  ASSERT_FALSE(first.has_error());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pem = readFile(file);
  auto second = loadOrCreateAccountKey(file);
  ASSERT_FALSE(second.has_error());
  EXPECT_EQ(EVP_PKEY_eq(first.value().get(), second.value().get()), 1);
  EXPECT_EQ(readFile(file), pem);
  EXPECT_FALSE(std::filesystem::exists(dir / "account.key.tmp"));
}

TEST(AcmeCrypto, DamagedOrUnwritableAccountKeyIsAKeyStoreFailureAndStaysAsItWas) {
  TempDir dir;
  const std::string rsaKey = [&] {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    const std::string pem = privateKeyPem(k);
    EVP_PKEY_free(k);
    return pem;
  }();
  const std::string truncated = std::string(kFixedKeyPem).substr(0, 60);
  for (const std::string& content : {std::string(), std::string("not a key\n"), truncated, rsaKey}) {
    SCOPED_TRACE(content.substr(0, 30));
    const auto file = dir / "account.key";
    writeFile(file, content);
    const auto got = loadOrCreateAccountKey(file);
    ASSERT_TRUE(got.has_error());
    EXPECT_EQ(got.error().code, AcmeErrc::KeyStore);
    EXPECT_THAT(got.error().detail, ::testing::Not(::testing::HasSubstr("PRIVATE")));
    EXPECT_EQ(readFile(file), content);
  }
  const auto missingDir = loadOrCreateAccountKey(dir / "absent" / "account.key");
  ASSERT_TRUE(missingDir.has_error());
  EXPECT_EQ(missingDir.error().code, AcmeErrc::KeyStore);
}

TEST(AcmeCrypto, EncryptedAccountKeyIsRefusedWithoutAskingForItsPassPhrase) {
  TempDir dir;
  const auto file = dir / "account.key";
  const std::string passPhrase = "console line";
  {
    const Pkey key = p256KeyFromPem(kFixedKeyPem);
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key.get(), EVP_aes_256_cbc(),
                                       reinterpret_cast<const unsigned char*>(passPhrase.data()),
                                       static_cast<int>(passPhrase.size()), nullptr, nullptr),
              1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    writeFile(file, std::string(data, static_cast<std::size_t>(len)));
    BIO_free(bio);
  }
  // Without a terminal, a pass-phrase prompt reads standard input: the server's console. In a child with no
  // controlling terminal and the pass phrase waiting on standard input, the key must still be refused.
  EXPECT_EXIT(
      {
        ::setsid();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(3);
        const std::string line = passPhrase + "\n";
        if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
        ::close(fds[1]);
        ::dup2(fds[0], STDIN_FILENO);
        const auto got = loadOrCreateAccountKey(file);
        char rest[64];
        const bool untouched = ::read(STDIN_FILENO, rest, sizeof rest) == static_cast<ssize_t>(line.size());
        ::_exit(got.has_error() && got.error().code == AcmeErrc::KeyStore && untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

TEST(AcmeCrypto, TlsAlpn01CertificateCarriesTheCriticalAcmeIdentifier) {
  const std::string keyAuthorization = "tok-EN.MpWUenQXihgJpHkupn4D8fzMKsAwft_O5eSDPU3SGrM";
  const auto made = makeTlsAlpn01Certificate("alpn.example.org", keyAuthorization);
  ASSERT_TRUE(made);
  BIO* bio = BIO_new_mem_buf(made->certPem.data(), static_cast<int>(made->certPem.size()));
  std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(cert);

  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  const int at = X509_get_ext_by_OBJ(cert.get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value)));
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(), digest);
  EXPECT_EQ(bytes, std::string("\x04\x20", 2) + std::string(reinterpret_cast<const char*>(digest), 32));

  // The only name is the domain, the certificate signs itself, and the key handed out is its key.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))), "alpn.example.org");
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  const Pkey key = p256KeyFromPem(made->keyPem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())), 1);
  // A fresh key for every certificate.
  EXPECT_NE(makeTlsAlpn01Certificate("alpn.example.org", keyAuthorization)->keyPem, made->keyPem);
}

TEST(AcmeCrypto, CsrNamesTheDomainAndIsSignedByTheNewKey) {
  const Pkey key = generateP256Key();
  const auto der = makeCsrDer("www.example.org", key.get());
  ASSERT_TRUE(der);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sk_GENERAL_NAME_value(names, 0)->d.dNSName))),
      "www.example.org");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

}  // namespace
}  // namespace qs::acme
