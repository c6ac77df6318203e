// The command-line client over HTTPS: a send and a receive that trust the server's certificate
// through --cacert, and a refusal, with the network status, when the certificate is not trusted.
#include "../integration/tls_fixture.h"
#include "client_fixture.h"

namespace qs::testing {
namespace {
namespace fs = std::filesystem;

TEST(CommandLineClientHttps, SendsAndReceivesTrustingTheGivenCertificateAndRefusesAnUntrustedOne) {
  TlsServer s;
  ASSERT_TRUE(s.ready());
  const std::string cacert = TestCertificate::get().cert.string();
  const fs::path source = s.dir / "secure.bin";
  writeFile(source, randomBytes((3 << 20) + 5, 11));
  auto client = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "HOME=" + s.dir.path().string(), clientBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, {}, std::chrono::seconds(120));
  };

  const CommandResult untrusted = client({"send", source.string(), "--server", s.httpsUrl("/"), "--retries", "1"});
  EXPECT_EQ(untrusted.exitCode, 3);
  EXPECT_THAT(untrusted.err, ::testing::HasSubstr("certificate"));

  const CommandResult sent = client({"send", source.string(), "--server", s.httpsUrl("/"), "--cacert", cacert});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  const std::string link = linkOf(sent);
  EXPECT_THAT(link, ::testing::StartsWith(s.httpsUrl("/#")));
  fs::create_directories(s.dir / "out");
  const CommandResult received = client({"receive", link, "-o", (s.dir / "out").string(), "--cacert", cacert});
  ASSERT_EQ(received.exitCode, 0) << received.err;
  EXPECT_EQ(sha256Of(s.dir / "out" / "secure.bin"), sha256Of(source));
}

}  // namespace
}  // namespace qs::testing
