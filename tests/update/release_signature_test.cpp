#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/update.h"
#include "update/update_host.h"

namespace qs::update {
namespace {

using ::testing::StartsWith;
using testing::UpdateHost;

TEST(ReleaseSignature, AcceptsTheKeyInEachWrittenForm) {
  auto& host = UpdateHost::shared();
  const std::string data = std::string("\x7f" "ELF release bytes\0with a zero", 30);
  const std::string signature = host.sign(data);
  for (const std::string& key : {host.publicKeyDerBase64(), host.publicKeyRawBase64(), host.publicKeyPem(),
                                 "  " + host.publicKeyDerBase64() + "\n"}) {
    SCOPED_TRACE(key);
    const auto verified = verifyReleaseSignature(key, signature, data);
    EXPECT_TRUE(verified) << verified.error().message();
  }
}

TEST(ReleaseSignature, EveryReasonToDistrustIsNamed) {
  auto& host = UpdateHost::shared();
  const std::string data = "release bytes";
  const std::string key = host.publicKeyDerBase64();
  const std::string signature = host.sign(data);
  const std::string ecKey =  // a P-256 key: valid DER, wrong algorithm
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEaLr70wQNNaIvn/UiCGrOQ1RW5iNOA3zDysmh2mMr4vYFoDg2Wzc7AiVSf7nRElS0"
      "j48FCtB0JtfS5lZcNwRpjw==";
  struct Case {
    std::string name, key, signature, data, reason;
  };
  const Case cases[] = {
      {"no key", "", signature, data, "No release signing key is configured"},
      {"blank key", " \n", signature, data, "No release signing key is configured"},
      {"key not base64", "not a key!", signature, data, "The configured release signing key"},
      {"key of another algorithm", ecKey, signature, data, "The configured release signing key"},
      {"key too short", key.substr(0, 20), signature, data, "The configured release signing key"},
      {"no signature", key, "", data, "The version document carries no signature"},
      {"signature not base64", key, "%%%", data, "The release signature in the version document"},
      {"signature too short", key, signature.substr(0, 40), data, "The release signature in the version document"},
      {"other signer", key, host.signWithOtherKey(data), data, "Signature check failed"},
      {"changed data", key, signature, data + "!", "Signature check failed"},
      {"empty data", key, signature, "", "Signature check failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verifyReleaseSignature(c.key, c.signature, c.data);
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message(), StartsWith(c.reason));
  }
}

}  // namespace
}  // namespace qs::update
