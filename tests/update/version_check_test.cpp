#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/config.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "update/update.h"
#include "update/update_host.h"

namespace qs::update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::UpdateHost;

std::string documentWithVersion(const std::string& version) {
  return R"({"server": {"version": ")" + version +
         R"(", "release_date": " 2027-01-15 ", "download_url": "https://example.test/generic",
             "download_linux": " https://example.test/linux ", "signature_linux": "c2ln"}})";
}

// Publishes a document on the test host and returns settings that fetch it.
UpdateSettings publish(const std::string& document) {
  auto& host = UpdateHost::shared();
  const std::string path = host.uniquePath("version.json");
  host.put(path, document);
  return host.settingsFor(path);
}

TEST(VersionCheck, AnyTextualDifferenceOfTheVersionIsAnUpdate) {
  struct Case {
    const char* remote;
    bool update;
    const char* latest;  // as reported: trimmed, a leading "v" kept
  };
  const Case cases[] = {
      {"v3.1.0", false, "v3.1.0"}, {"3.1.0", false, "3.1.0"},  {"  3.1.0 ", false, "3.1.0"},
      {"3.2.0", true, "3.2.0"},    {"v3.2.0", true, "v3.2.0"}, {"3.0.9", true, "3.0.9"},
      {"3.1", true, "3.1"},        {"vv3.1.0", true, "vv3.1.0"}, {"", false, ""},
      {"V3.1.0", true, "V3.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    const auto check = checkForServerUpdate(publish(documentWithVersion(c.remote)));
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->updateAvailable, c.update);
    EXPECT_EQ(check->latestVersion, c.latest);
    EXPECT_EQ(check->releaseDate, "2027-01-15");
    EXPECT_EQ(check->downloadURL, "https://example.test/linux");
    EXPECT_EQ(check->downloadSignature, "c2ln");
  }
}

TEST(VersionCheck, ConsoleShowsOneVBeforeTheStrippedVersion) {
  for (const char* remote : {"3.2.0", "v3.2.0"}) {
    SCOPED_TRACE(remote);
    EXPECT_THAT(formatUpdateReport(checkForServerUpdate(publish(documentWithVersion(remote)))),
                StartsWith("[UPDATE] A new server version is available: v3.2.0 (Current: v3.1.0, "
                           "Released: 2027-01-15).\n"));
  }
  EXPECT_THAT(formatUpdateReport(checkForServerUpdate(publish(documentWithVersion("vv3.1.0")))),
              HasSubstr("available: vv3.1.0 (Current"));
}

TEST(VersionCheck, DocumentsWithoutAVersionReportNoUpdate) {
  for (const char* doc : {"{}", R"({"server": null})", R"({"server": {}})", "null",
                          R"({"server": {"version": "  ", "download_url": "https://example.test/x"}})"}) {
    SCOPED_TRACE(doc);
    const auto check = checkForServerUpdate(publish(doc));
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_FALSE(check->updateAvailable);
  }
}

TEST(VersionCheck, SendsTheNoCacheHeadersAndFollowsRedirects) {
  auto& host = UpdateHost::shared();
  const std::string path = host.uniquePath("version.json");
  host.put(path, documentWithVersion("3.2.0"));
  UpdateSettings settings = host.settingsFor("redirect/3/" + path);

  const auto check = checkForServerUpdate(settings);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_TRUE(check->updateAvailable);
  const auto headers = host.headersOfLastRequest("/" + path);
  EXPECT_THAT(headers, ::testing::Contains(std::pair<std::string, std::string>("Cache-Control", "no-cache")));
  EXPECT_THAT(headers, ::testing::Contains(std::pair<std::string, std::string>("Pragma", "no-cache")));
}

TEST(VersionCheck, FailuresCarryTheirErrorTextAndNothingElse) {
  auto& host = UpdateHost::shared();
  const std::string missing = host.uniquePath("version.json");  // never published
  struct Case {
    std::string name;
    UpdateSettings settings;
    std::string errorStart;
  };
  UpdateSettings untrusted = host.settingsFor(missing);
  untrusted.caBundle.clear();  // the system's trust store does not know the test CA
  UpdateSettings plain = host.settingsFor(missing);
  plain.versionURL = "http://127.0.0.1:" + std::to_string(host.port()) + "/" + missing;
  const Case cases[] = {
      {"not found", host.settingsFor(missing), "HTTP status 404"},
      {"server error", host.settingsFor("status/500"), "HTTP status 500"},
      {"not JSON", publish("<html>maintenance</html>"), "decoding version document: parse error"},
      {"wrong member type", publish(R"({"server": {"version": 3.2}})"),
       "decoding version document: member \"server.version\" is number, expected a string"},
      {"server not an object", publish(R"({"server": "3.2.0"})"),
       "decoding version document: member \"server\" is string, expected an object"},
      {"too many redirects", host.settingsFor("redirect/11/" + missing), "Get \"https://127.0.0.1:"},
      {"untrusted certificate", untrusted, "Get \"https://127.0.0.1:"},
      {"plain http", plain, "Get \"http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed check holds no version, date or address: it has only its error.
    const auto check = checkForServerUpdate(c.settings);
    ASSERT_FALSE(check.has_value());
    EXPECT_THAT(check.error().message(), StartsWith(c.errorStart));
  }
}

TEST(VersionCheck, SlowHostRunsIntoTheTimeLimit) {
  auto& host = UpdateHost::shared();
  const std::string path = host.uniquePath("version.json");
  host.put(path, documentWithVersion("3.2.0"));
  UpdateSettings settings = host.settingsFor("slow/" + path + "?delay=6");
  settings.checkTimeout = std::chrono::milliseconds(300);

  const auto check = checkForServerUpdate(settings);
  ASSERT_FALSE(check.has_value());
  EXPECT_THAT(check.error().message(), HasSubstr("timed out"));
}

TEST(VersionCheck, DefaultsAndEnvironment) {
  const UpdateSettings defaults;
  EXPECT_THAT(defaults.versionURL, StartsWith("https://"));
  EXPECT_THAT(defaults.versionURL, ::testing::EndsWith("/quillsparrow/version.json"));
  EXPECT_EQ(defaults.checkTimeout, std::chrono::seconds(5));
  EXPECT_EQ(defaults.downloadTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.startupDelay, std::chrono::milliseconds(500));
  EXPECT_EQ(defaults.publicKey, "");

  ::setenv("QS_UPDATE_URL", "https://updates.test/quillsparrow/version.json", 1);
  ::setenv("QS_UPDATE_CA_BUNDLE", "/etc/test-ca.pem", 1);
  ::setenv("QS_RELEASE_PUBLIC_KEY", "a2V5", 1);
  const UpdateSettings fromEnv = UpdateSettings::fromEnvironment();
  ::unsetenv("QS_UPDATE_URL");
  ::unsetenv("QS_UPDATE_CA_BUNDLE");
  ::unsetenv("QS_RELEASE_PUBLIC_KEY");
  EXPECT_EQ(fromEnv.versionURL, "https://updates.test/quillsparrow/version.json");
  EXPECT_EQ(fromEnv.caBundle, "/etc/test-ca.pem");
  EXPECT_EQ(fromEnv.publicKey, "a2V5");

  ::setenv("QS_UPDATE_URL", "", 1);
  EXPECT_EQ(UpdateSettings::fromEnvironment().versionURL, defaults.versionURL);
  ::unsetenv("QS_UPDATE_URL");
}

TEST(VersionCheck, SelfUpgradeIsOnUnlessTheEnvironmentTurnsItOff) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},     {"on", true},  {"yes", true},   {"1", true},  {"off", false},
      {" OFF ", false}, {"no", false}, {"False", false}, {"0", false},
  };
  for (const auto& [value, enabled] : cases) {
    SCOPED_TRACE(value);
    const auto settings = UpdateSettings::fromEnvironment(
        [&](const char* name) { return std::string(name) == "QS_SELF_UPGRADE" ? value : ""; });
    EXPECT_EQ(settings.selfUpgrade, enabled);
  }
}

TEST(RemoteVersionFile, MembersMatchWithoutLetterCaseAndUnknownOnesAreIgnored) {
  const auto file = decodeRemoteVersionFile(R"({
      "client": {"version": "9.9.9"},
      "SERVER": {"Version": "3.2.0", "RELEASE_DATE": "2027-01-15", "Download_Linux": "https://l",
                 "download_windows": null, "mirrors": ["a", "b"], "Signature_Linux": "c2ln"}})");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->Server.Version, "3.2.0");
  EXPECT_EQ(file->Server.ReleaseDate, "2027-01-15");
  EXPECT_EQ(file->Server.DownloadLinux, "https://l");
  EXPECT_EQ(file->Server.DownloadWindows, "");
  EXPECT_EQ(file->Server.SignatureLinux, "c2ln");
}

TEST(RemoteVersionFile, WrongShapesAreDecodingErrors) {
  for (const char* doc : {"", "[]", "\"3.2.0\"", R"({"server": []})", R"({"server": {"download_url": 1}})",
                          R"({"server": {"signature": true}})", R"({"server": {"version": "3.2.0")"}) {
    SCOPED_TRACE(doc);
    const auto file = decodeRemoteVersionFile(doc);
    ASSERT_FALSE(file.has_value());
    EXPECT_THAT(file.error().message(), StartsWith("decoding version document: "));
  }
}

TEST(DownloadURL, PlatformMembersWinWhenSetElseTheGenericOnes) {
  // Addresses and signatures: generic, windows, linux.
  auto info = [](std::string url, std::string windows, std::string linux_, std::string sig, std::string sigWindows,
                 std::string sigLinux) {
    RemoteServerVersionInfo i;
    i.DownloadURL = std::move(url);
    i.DownloadWindows = std::move(windows);
    i.DownloadLinux = std::move(linux_);
    i.Signature = std::move(sig);
    i.SignatureWindows = std::move(sigWindows);
    i.SignatureLinux = std::move(sigLinux);
    return i;
  };
  struct Case {
    const char* os;
    RemoteServerVersionInfo info;
    const char* url;
    const char* signature;
  };
  // The signature is the platform's own when set, else the generic one, whichever address was picked.
  const Case cases[] = {
      {"linux", info("https://g", "", " https://l ", "G", "", "L"), "https://l", "L"},
      {"linux", info("https://g", "", "https://l", " G ", "W", ""), "https://l", "G"},
      {"linux", info("https://g", "", "https://l", "", "W", "\t"), "https://l", ""},
      {"linux", info(" https://g ", "", "  ", "G", "", "L"), "https://g", "L"},
      {"linux", info("https://g", "https://w", "", "G", "W", ""), "https://g", "G"},
      {"linux", info("https://g", "", "", "", "W", ""), "https://g", ""},
      {"windows", info("https://g", "\t", "", "G", "W", ""), "https://g", "W"},
      {"windows", info("https://g", "https://w", "", "G", "W", ""), "https://w", "W"},
      {"windows", info("https://g", "https://w", "", "G", "", "L"), "https://w", "G"},
      {"windows", info("", "", "https://l", "", "", "L"), "", ""},
      {"darwin", info("https://g", "https://w", "https://l", "", "W", "L"), "https://g", ""},
      {"darwin", info("https://g", "", "", "G", "W", "L"), "https://g", "G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.url);
    EXPECT_EQ(resolveServerDownloadURL(c.os, c.info), c.url);
    EXPECT_EQ(resolveServerDownloadSignature(c.os, c.info), c.signature);
  }
}

UpdateSettings withoutSelfUpgrade(UpdateSettings settings) {
  settings.selfUpgrade = false;
  return settings;
}

TEST(UpdateCommand, PrintsTheReportOfEachOutcome) {
  auto& host = UpdateHost::shared();
  struct Case {
    std::string name;
    UpdateSettings settings;
    std::string text;
  };
  const Case cases[] = {
      {"update", publish(documentWithVersion("3.2.0")),
       "\n[UPDATE] Checking for server updates...\n"
       "[UPDATE] A new server version is available: v3.2.0 (Current: v3.1.0, Released: 2027-01-15).\n"
       "[UPDATE] Download URL: https://example.test/linux\n"
       "[UPDATE] Type 'upgrade' to automatically download and apply the update.\n\n"},
      {"update, self-upgrade off", withoutSelfUpgrade(publish(documentWithVersion("3.2.0"))),
       "\n[UPDATE] Checking for server updates...\n"
       "[UPDATE] A new server version is available: v3.2.0 (Current: v3.1.0, Released: 2027-01-15).\n"
       "[UPDATE] Download URL: https://example.test/linux\n"
       "[UPDATE] Install it through the package manager (apt); 'upgrade' is off here.\n\n"},
      {"current", publish(documentWithVersion("v3.1.0")),
       "\n[UPDATE] Checking for server updates...\n[UPDATE] quillSparrow Server is up to date (v3.1.0).\n\n"},
      {"error", host.settingsFor(host.uniquePath("missing.json")),
       "\n[UPDATE] Checking for server updates...\n[UPDATE ERROR] Could not check for updates: HTTP status 404\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    runUpdateCommand(c.settings, [&](std::string_view s) { printed += s; });
    EXPECT_EQ(printed, c.text);
  }
}

TEST(StartupCheck, LogsTheOutcomeAndStaysSilentOnErrors) {
  auto& host = UpdateHost::shared();
  qs::testing::TempDir dir;
  ConfigStore config(dir / "config.json");
  qs::testing::FakeClock clock;
  struct Case {
    std::string name;
    UpdateSettings settings;
    std::vector<std::string> start, update;
  };
  const Case cases[] = {
      {"current", publish(documentWithVersion("3.1.0")), {"Server is running the latest version (v3.1.0)."}, {}},
      {"update",
       publish(documentWithVersion("v3.2.0")),
       {},
       {"A new server version is available: v3.2.0 (Current: v3.1.0, Released: 2027-01-15).",
        "Download or upgrade via: https://example.test/linux (or run 'upgrade' in CLI)"}},
      {"no document", host.settingsFor(host.uniquePath("missing.json")), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qs::testing::LogCapture capture(config, clock);
    checkVersionAtStartup(c.settings, capture.log());
    EXPECT_EQ(capture.messages("START"), c.start);
    EXPECT_EQ(capture.messages("UPDATE"), c.update);
    if (c.start.empty() && c.update.empty()) {
      EXPECT_EQ(capture.text(), "");
    }
  }
}

}  // namespace
}  // namespace qs::update
