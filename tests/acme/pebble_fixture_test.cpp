/*
 * Checks that the pebble helper the ACME tests build on works by itself: it answers HTTPS
 * requests, hands out its CA certificates, publishes challenge answers and survives a stop and
 * restart.
 */
#include <gtest/gtest.h>

#include "support/pebble.h"
#include "support/process.h"

namespace qs::testing {
namespace {

TEST(PebbleFixture, ServesDirectoryAndIssuingCertificates) {
  if (!Pebble::installed()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps.sh installs it)";
  Pebble pebble;
  // With -f curl exits non-zero on an HTTP error status, so exit code 0 covers both the verified
  // TLS connection and the answer.
  const auto dir = runCommand({"curl", "-sf", "--cacert", pebble.apiCaFile().string(), pebble.directoryUrl()});
  ASSERT_EQ(dir.exitCode, 0);
  EXPECT_NE(dir.out.find("newNonce"), std::string::npos);
  EXPECT_NE(pebble.rootPem().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(pebble.intermediatePem().find("BEGIN CERTIFICATE"), std::string::npos);

  // The http-01 responder of challtestsrv answers what was published, on the validator's port.
  ASSERT_TRUE(pebble.addHttp01("tok", "tok.print"));
  const auto got = runCommand(
      {"curl", "-sf", "http://127.0.0.1:" + std::to_string(pebble.httpPort()) + "/.well-known/acme-challenge/tok"});
  EXPECT_EQ(got.out, "tok.print");

  pebble.stop();
  EXPECT_FALSE(pebble.running());
  pebble.start();
  EXPECT_TRUE(pebble.running());
}

}  // namespace
}  // namespace qs::testing
