#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "server/start_errc.h"
#include "server/startup_plan.h"

namespace qs::server {
namespace {

using Env = std::map<std::string, std::string>;

// The plan for env, with no certificate pair found unless one is given.
Result<StartupPlan> plan(const Env& env, CertificatePair found = {}) {
  return planStartup(
      [&env](const char* name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
      },
      found);
}

const CertificatePair kPair{"cert.pem", "key.pem", true};

TEST(StartupPlan, ModeFollowsTheCertificatesFoundAndTheDomain) {
  struct Case {
    std::string name;
    Env env;
    bool pairFound;
    ServingMode mode;
  };
  const Case cases[] = {
      {"nothing set", {}, false, ServingMode::AutomaticCertificates},
      {"a domain", {{"DOMAIN", "relay.example.org"}}, false, ServingMode::AutomaticCertificates},
      {"none", {{"DOMAIN", "none"}}, false, ServingMode::PlainHttp},
      {"off", {{"DOMAIN", "off"}}, false, ServingMode::PlainHttp},
      {"disabled", {{"DOMAIN", "disabled"}}, false, ServingMode::PlainHttp},
      {"off with spaces", {{"DOMAIN", "  off\t"}}, false, ServingMode::PlainHttp},
      {"letter case counts", {{"DOMAIN", "Off"}}, false, ServingMode::AutomaticCertificates},
      {"a pair found", {}, true, ServingMode::CertificateFiles},
      {"a pair wins over off", {{"DOMAIN", "off"}}, true, ServingMode::CertificateFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = plan(c.env, c.pairFound ? kPair : CertificatePair{});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->mode, c.mode);
  }
}

TEST(StartupPlan, CertificateFilesModeServesThePairFound) {
  const auto p = plan({}, kPair);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->certificates.certFile, "cert.pem");
  EXPECT_EQ(p->certificates.keyFile, "key.pem");
}

TEST(StartupPlan, PortsFallBackInTheirOrder) {
  struct Case {
    std::string name;
    Env env;
    std::string http, https;
  };
  const Case cases[] = {
      {"defaults", {}, "80", "443"},
      {"PORT", {{"PORT", "8080"}}, "8080", "443"},
      {"HTTP_PORT before PORT", {{"PORT", "8080"}, {"HTTP_PORT", "8081"}}, "8081", "443"},
      {"HTTPS_PORT", {{"HTTPS_PORT", "8443"}}, "80", "8443"},
      {"taken as written", {{"HTTP_PORT", "abc"}, {"HTTPS_PORT", " 1"}}, "abc", " 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = plan(c.env);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->httpPort, c.http);
    EXPECT_EQ(p->httpsPort, c.https);
  }
}

TEST(StartupPlan, AutomaticCertificatesTakeTheEnvironmentOrTheirDefaults) {
  struct Case {
    std::string name;
    Env env;
    AutomaticCertificateSettings expected;
  };
  const Case cases[] = {
      {"defaults", {}, {"localhost", "./certs", "https://acme-v02.api.letsencrypt.org/directory", "", ""}},
      {"all given",
       {{"DOMAIN", " relay.example.org "},
        {"CERT_DIR", "/var/lib/relay/certs"},
        {"QS_ACME_DIRECTORY", "https://127.0.0.1:14000/dir"},
        {"QS_ACME_CA_BUNDLE", "/etc/pebble.pem"},
        {"SSL_EMAIL", "  ops@example.org\n"}},
       {"relay.example.org", "/var/lib/relay/certs", "https://127.0.0.1:14000/dir", "/etc/pebble.pem",
        "ops@example.org"}},
      {"blank domain and address", {{"DOMAIN", "  "}, {"SSL_EMAIL", " "}},
       {"localhost", "./certs", "https://acme-v02.api.letsencrypt.org/directory", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = plan(c.env);
    ASSERT_TRUE(p);
    const AutomaticCertificateSettings& got = p->automatic;
    EXPECT_EQ(std::tie(got.domain, got.certDir, got.directoryUrl, got.caBundle, got.contactEmail),
              std::tie(c.expected.domain, c.expected.certDir, c.expected.directoryUrl, c.expected.caBundle,
                       c.expected.contactEmail));
  }
}

TEST(StartupPlan, SharedStoreNeedsTlsEndedElsewhereOrCertificateFiles) {
  const std::string url = "postgres://relay@192.0.2.7/relay";
  struct Case {
    std::string name;
    Env env;
    bool pairFound;
    bool starts;
  };
  const Case cases[] = {
      {"automatic certificates", {{"QS_DATABASE_URL", url}}, false, false},
      {"automatic for a domain", {{"QS_DATABASE_URL", url}, {"DOMAIN", "relay.example.org"}}, false, false},
      {"plain HTTP", {{"QS_DATABASE_URL", url}, {"DOMAIN", "none"}}, false, true},
      {"certificate files", {{"QS_DATABASE_URL", url}}, true, true},
      {"no store: automatic", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = plan(c.env, c.pairFound ? kPair : CertificatePair{});
    EXPECT_EQ(p.has_value(), c.starts);
    if (p) continue;
    EXPECT_EQ(p.error().code, StartErrc::SharedStoreWithAutomaticCertificates);
    EXPECT_EQ(p.error().message(),
              "QS_DATABASE_URL cannot be combined with automatic certificates: end TLS at the load balancer and "
              "set DOMAIN=none, or give certificate files");
  }
}

TEST(StartupPlan, SharedStoreCarriesTheUrlAndTheNodeId) {
  const auto p = plan({{"QS_DATABASE_URL", " postgres://relay@192.0.2.7/relay "}, {"QS_NODE_ID", "node-1.a"},
                       {"DOMAIN", "off"}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->sharedStore.shared());
  EXPECT_EQ(p->sharedStore.databaseUrl, "postgres://relay@192.0.2.7/relay");
  EXPECT_EQ(p->sharedStore.nodeId, "node-1.a");

  const auto single = plan({{"QS_NODE_ID", "node-1"}, {"DOMAIN", "off"}});
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->sharedStore.shared());
  EXPECT_EQ(single->sharedStore.nodeId, "");
}

TEST(StartupPlan, UnusableNodeIdStopsTheStartWithItsLine) {
  const std::string url = "postgres://relay@192.0.2.7/relay";
  struct Case {
    std::string name;
    std::string nodeId;
    StartErrc code;
    std::string line;
  };
  const Case cases[] = {
      {"65 characters", std::string(65, 'a'), StartErrc::NodeIdTooLong, "QS_NODE_ID is longer than 64 characters"},
      {"an underscore", "node_1", StartErrc::NodeIdCharacters, "QS_NODE_ID may hold only letters, digits, '.' and '-'"},
      {"a slash", "a/b", StartErrc::NodeIdCharacters, "QS_NODE_ID may hold only letters, digits, '.' and '-'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node's name is checked before the certificates: a bad one is named even where both are wrong.
    for (const std::string domain : {"off", ""}) {
      const auto p = plan({{"QS_DATABASE_URL", url}, {"QS_NODE_ID", c.nodeId}, {"DOMAIN", domain}});
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().code, c.code);
      EXPECT_EQ(p.error().message(), c.line);
    }
  }
  const auto longest = plan({{"QS_DATABASE_URL", url}, {"QS_NODE_ID", std::string(64, 'a')}, {"DOMAIN", "off"}});
  EXPECT_TRUE(longest);
}

TEST(StartupPlan, NetworkAndUpdateSettingsComeFromTheSameEnvironment) {
  const auto p = plan({{"QS_TRANSFER_IDLE_TIMEOUT", "90"},
                       {"QS_TRANSFER_MIN_BYTES", "lots"},
                       {"QS_UPDATE_URL", "https://updates.example.org/version.json"},
                       {"QS_RELEASE_PUBLIC_KEY", "a2V5"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->net.transferIdleTimeout, std::chrono::seconds(90));
  EXPECT_EQ(p->net.transferMinBytes, 1024u);
  EXPECT_THAT(p->net.warnings, ::testing::ElementsAre(::testing::StartsWith("QS_TRANSFER_MIN_BYTES 'lots'")));
  EXPECT_EQ(p->update.versionURL, "https://updates.example.org/version.json");
  EXPECT_EQ(p->update.publicKey, "a2V5");
  EXPECT_EQ(p->update.caBundle, "");
}

TEST(StartupPlan, BoundsOnResumableUploadsInProgressAreSettings) {
  struct Case {
    const char* perAddress;
    const char* total;
    std::size_t wantPerAddress, wantTotal;
    std::size_t warnings;
  };
  for (const Case& c : {Case{"", "", 10, 1000, 0}, Case{"3", "50", 3, 50, 0}, Case{"0", "many", 10, 1000, 2},
                        Case{"1000000", "1000001", 1000000, 1000, 1}}) {
    SCOPED_TRACE(std::string(c.perAddress) + "/" + c.total);
    const auto p = plan({{"QS_TUS_MAX_PER_ADDRESS", c.perAddress}, {"QS_TUS_MAX_UPLOADS", c.total}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->net.tusMaxPerAddress, c.wantPerAddress);
    EXPECT_EQ(p->net.tusMaxUploads, c.wantTotal);
    EXPECT_EQ(p->net.warnings.size(), c.warnings);
  }
}

TEST(StartupPlan, TheBrowserClientIsServedOnlyWhenSwitchedOn) {
  struct Case {
    const char* value;
    bool served;
    std::size_t warnings;
  };
  for (const Case& c : {Case{"", false, 0}, Case{"off", false, 0}, Case{"on", true, 0}, Case{" on ", true, 0},
                        Case{"yes", false, 1}, Case{"ON", false, 1}}) {
    SCOPED_TRACE(c.value);
    const auto p = plan({{"QS_WEB_CLIENT", c.value}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->net.webClient, c.served);
    EXPECT_EQ(p->net.warnings.size(), c.warnings);
  }
}

TEST(StartupPlan, OnlyTheUpgradeMarkerOneMeansAfterAnUpgrade) {
  for (const auto& [value, after] : {std::pair{"1", true}, std::pair{"", false}, std::pair{"0", false},
                                     std::pair{"yes", false}}) {
    SCOPED_TRACE(value);
    const auto p = plan({{update::kUpgradeRestartVariable, value}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->afterUpgrade, after);
  }
}

TEST(StartupPlan, ConsoleSocketLivesInTheWorkingDirectory) {
  const auto p = plan({});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->consoleSocket, std::filesystem::path("./console.sock"));
}

TEST(StartupPlan, MetricsBeyondLoopbackNeedATokenToStart) {
  struct Case {
    Env env;
    bool starts;
  };
  const Case cases[] = {
      {{}, true},
      {{{"QS_METRICS_ADDR", "127.0.0.1:9464"}}, true},
      {{{"QS_METRICS_ADDR", "[::1]:9464"}}, true},
      {{{"QS_METRICS_ADDR", "0.0.0.0:9464"}}, false},
      {{{"QS_METRICS_ADDR", "192.0.2.7:9464"}}, false},
      {{{"QS_METRICS_ADDR", "0.0.0.0:9464"}, {"QS_METRICS_TOKEN", "   "}}, false},
      {{{"QS_METRICS_ADDR", "0.0.0.0:9464"}, {"QS_METRICS_TOKEN", "s3cret"}}, true},
  };
  for (const Case& c : cases) {
    const auto p = plan(c.env);
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env.begin()->second);
    ASSERT_EQ(p.has_value(), c.starts);
    if (!p) {
      EXPECT_EQ(p.error().code, make_error_code(StartErrc::MetricsWithoutToken));
    }
  }
  EXPECT_FALSE(plan({})->metrics.enabled());
  const auto token = plan({{"QS_METRICS_ADDR", "0.0.0.0:9464"}, {"QS_METRICS_TOKEN", " s3cret "}});
  EXPECT_EQ(token->metrics.token, "s3cret");
  EXPECT_EQ(token->metrics.host, "0.0.0.0");
  EXPECT_EQ(token->metrics.port, "9464");
  EXPECT_EQ(plan({{"QS_METRICS_ADDR", "9464"}}).error().code, std::make_error_code(std::errc::invalid_argument));
}

}  // namespace
}  // namespace qs::server
