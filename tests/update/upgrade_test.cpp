#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/temp_dir.h"
#include "support/eventually.h"
#include "update/update.h"
#include "update/update_host.h"

namespace qs::update {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using qs::testing::readFile;
using qs::testing::writeFile;
using testing::UpdateHost;

constexpr const char* kRunningBinary = "#!/bin/sh\necho running build\n";

// An installed server: an executable file in a folder of its own, the host's document naming a newer
// release, and the console output and exit calls of one upgrade command.
struct Installation {
  qs::testing::TempDir dir;
  fs::path exe = dir / "bin" / "quillsparrow-server";
  UpdateSettings settings;
  std::string printed;
  std::optional<int> exitStatus;
  bool releasedBeforeExit = false;

  Installation() {
    fs::create_directories(exe.parent_path());
    writeFile(exe, kRunningBinary);
    fs::permissions(exe, fs::perms(0755));
  }

  // Publishes a release whose document carries these members (JSON text without braces).
  void publish(const std::string& members) {
    auto& host = UpdateHost::shared();
    const std::string path = host.uniquePath("version.json");
    host.put(path, R"({"server": {"version": "3.2.0", "release_date": "2027-01-15", )" + members + "}}");
    settings = host.settingsFor(path);
  }
  // Puts a binary on the host and returns its URL.
  std::string host(const std::string& content) {
    auto& host = UpdateHost::shared();
    const std::string path = host.uniquePath("quillsparrow-server");
    host.put(path, content);
    return host.url(path);
  }
  std::string publishSigned(const std::string& binary, const std::string& signature) {
    const std::string url = host(binary);
    publish(R"("download_linux": ")" + url + R"(", "signature_linux": ")" + signature + "\"");
    return url;
  }

  void upgrade(std::vector<std::string> arguments = {}) {
    UpgradeContext context;
    context.settings = settings;
    context.output = [this](std::string_view s) { printed += s; };
    context.arguments = std::move(arguments);
    context.executablePath = exe;
    context.beforeExit = [this] { releasedBeforeExit = !exitStatus.has_value(); };
    context.exitProcess = [this](int status) { exitStatus = status; };
    context.restartBySupervisor = false;  // whether or not the tests themselves run under systemd
    handleUpgradeCommand(context);
  }
};

fs::path withSuffix(fs::path p, const char* suffix) { return p += suffix; }

// A stand-in release: a script that writes its arguments, the restart marker and its working directory.
std::string recordingRelease(const fs::path& record) {
  return "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo \"marker=$QS_UPGRADE_RESTART\"; echo \"cwd=$(pwd)\"; } > '" +
         record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n";
}

std::string waitForFile(const fs::path& p) {
  qs::testing::eventually([&] { return fs::exists(p); }, std::chrono::seconds(10));
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {  // reap the finished stand-in
  }
  return readFile(p);
}

TEST(Upgrade, DevelopmentBuildsRefuseWithoutAskingTheHost) {
  auto& host = UpdateHost::shared();
  for (const char* where : {"Temp/main-server", "MainProject/temp-build/server", "build/CMakeFiles/x/server",
                            "build/TryCompile-AbC123/server", "build/CMakeTmp/server"}) {
    SCOPED_TRACE(where);
    Installation install;
    install.exe = install.dir / where;
    fs::create_directories(install.exe.parent_path());
    writeFile(install.exe, kRunningBinary);
    install.publishSigned("new", "sig");
    const auto before = host.requestedPaths().size();

    install.upgrade();

    EXPECT_EQ(install.printed,
              "\n[UPGRADE WARN] The server is running as a temporary development build (from a CMake scratch or "
              "temporary build directory).\nAutomatic upgrade is only supported for standalone compiled "
              "binaries.\nDetected path: " +
                  install.exe.string() + "\n\n");
    EXPECT_EQ(host.requestedPaths().size(), before);
    EXPECT_EQ(readFile(install.exe), kRunningBinary);
  }
}

TEST(Upgrade, WithSelfUpgradeOffNothingIsAskedOrTouched) {
  Installation install;
  install.publish(R"("download_linux": ")" + install.host("new build") + R"(")");
  install.settings.versionURL = "https://127.0.0.1:1/unreachable.json";  // a request would fail loudly
  install.settings.selfUpgrade = false;
  install.upgrade();
  EXPECT_EQ(install.printed, kSelfUpgradeOffText);
  EXPECT_EQ(readFile(install.exe), kRunningBinary);
  EXPECT_FALSE(fs::exists(withSuffix(install.exe, ".new")));
  EXPECT_FALSE(fs::exists(withSuffix(install.exe, ".old")));
  EXPECT_FALSE(install.exitStatus.has_value());
}

TEST(Upgrade, StopsWithoutTouchingFilesWhenThereIsNothingToInstall) {
  Installation install;
  writeFile(withSuffix(install.exe, ".old"), "previous");
  auto& host = UpdateHost::shared();
  const std::string current = host.uniquePath("version.json");
  host.put(current, R"({"server": {"version": "v3.1.0", "download_linux": "https://127.0.0.1/x"}})");
  struct Case {
    std::string name;
    UpdateSettings settings;
    std::string text;
  };
  const Case cases[] = {
      {"latest", host.settingsFor(current),
       "\n[UPGRADE] Checking for updates...\n"
       "[UPGRADE] Server is already on the latest version (v3.1.0). No upgrade required.\n\n"},
      {"check fails", host.settingsFor(host.uniquePath("missing.json")),
       "\n[UPGRADE] Checking for updates...\n[UPGRADE ERROR] Failed to check for updates: HTTP status 404\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install.printed.clear();
    install.settings = c.settings;
    install.upgrade();
    EXPECT_EQ(install.printed, c.text);
    EXPECT_EQ(readFile(install.exe), kRunningBinary);
    EXPECT_FALSE(fs::exists(withSuffix(install.exe, ".new")));
    EXPECT_EQ(readFile(withSuffix(install.exe, ".old")), "previous");
  }
}

TEST(Upgrade, RefusedDownloadsLeaveTheInstallationAsItWas) {
  auto& host = UpdateHost::shared();
  const std::string release = "#!/bin/sh\necho release 3.2.0\n";
  auto hostBinary = [&](const std::string& content) {
    const std::string path = host.uniquePath("quillsparrow-server");
    host.put(path, content);
    return host.url(path);
  };
  const std::string good = hostBinary(release);
  const std::string empty = hostBinary("");
  const std::string goodSignature = host.sign(release);
  const std::string downloading = "[UPGRADE] Downloading new server binary...\n";
  const std::string discarded = " The download was discarded; nothing was installed.\n\n";
  struct Case {
    std::string name;
    std::string source;  // download_linux
    std::string more;    // further members of the server block
    std::string tail;    // what the command prints after the source line
    std::optional<std::string> key = std::nullopt;  // replaces the configured release key
  };
  const Case cases[] = {
      {"no address", "", R"("download_url": " ", "download_windows": "https://w")",
       "[UPGRADE ERROR] No download URL available for this platform.\n\n"},
      {"plain http", "http://127.0.0.1:1/quillsparrow-server", R"("signature_linux": "c2ln")",
       "[UPGRADE ERROR] No download URL available for this platform.\n\n"},
      {"not found", host.url(host.uniquePath("absent-binary")), R"("signature_linux": "c2ln")",
       downloading + "[UPGRADE ERROR] Download returned status 404\n\n"},
      {"empty body", empty, R"("signature_linux": "c2ln")",
       downloading + "[UPGRADE ERROR] Downloaded binary is empty.\n\n"},
      {"signed by another key", good, R"("signature_linux": ")" + host.signWithOtherKey(release) + "\"",
       downloading + "[UPGRADE ERROR] Signature check failed: the downloaded binary was not signed with the "
                     "release key." + discarded},
      {"tampered binary", good, R"("signature_linux": ")" + host.sign(release + "\n") + "\"",
       downloading + "[UPGRADE ERROR] Signature check failed: the downloaded binary was not signed with the "
                     "release key." + discarded},
      {"signature of another platform only", good, R"("signature_windows": ")" + goodSignature + "\"",
       downloading + "[UPGRADE ERROR] The version document carries no signature for this platform, so the "
                     "downloaded binary cannot be verified." + discarded},
      {"signature not base64", good, R"("signature_linux": "***")",
       downloading + "[UPGRADE ERROR] The release signature in the version document is not a base64 Ed25519 "
                     "signature." + discarded},
      {"no key configured", good, R"("signature_linux": ")" + goodSignature + "\"",
       downloading + "[UPGRADE ERROR] No release signing key is configured (QS_RELEASE_PUBLIC_KEY), so the "
                     "downloaded binary cannot be verified." + discarded,
       ""},
      {"key of another kind", good, R"("signature_linux": ")" + goodSignature + "\"",
       downloading + "[UPGRADE ERROR] The configured release signing key (QS_RELEASE_PUBLIC_KEY) is not an "
                     "Ed25519 public key." + discarded,
       "bm90IGEga2V5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    writeFile(withSuffix(install.exe, ".old"), "previous");
    install.publish(R"("download_linux": ")" + c.source + "\", " + c.more);
    if (c.key) install.settings.publicKey = *c.key;

    install.upgrade();

    EXPECT_EQ(install.printed, "\n[UPGRADE] Checking for updates...\n"
                               "[UPGRADE] New version available: v3.2.0 (Current: v3.1.0)\n"
                               "[UPGRADE] Source: " + c.source + "\n" + c.tail);
    EXPECT_EQ(readFile(install.exe), kRunningBinary);
    EXPECT_FALSE(fs::exists(withSuffix(install.exe, ".new")));
    EXPECT_EQ(readFile(withSuffix(install.exe, ".old")), "previous");
    EXPECT_FALSE(install.exitStatus);
  }
}

TEST(Upgrade, ReplacesTheExecutableAndRestartsItWithTheSameArguments) {
  Installation install;
  writeFile(withSuffix(install.exe, ".old"), "left from an earlier upgrade");
  const fs::path record = install.dir / "restarted.txt";
  const std::string release = recordingRelease(record);
  const std::string url = install.publishSigned(release, UpdateHost::shared().sign(release));

  install.upgrade({"--flag", "two words", ""});

  EXPECT_EQ(install.printed,
            "\n[UPGRADE] Checking for updates...\n"
            "[UPGRADE] New version available: v3.2.0 (Current: v3.1.0)\n"
            "[UPGRADE] Source: " + url + "\n"
            "[UPGRADE] Downloading new server binary...\n"
            "[UPGRADE SUCCESS] Upgrade applied! Restarting server...\n");
  EXPECT_EQ(readFile(install.exe), release);
  EXPECT_EQ(readFile(withSuffix(install.exe, ".old")), kRunningBinary);
  EXPECT_FALSE(fs::exists(withSuffix(install.exe, ".new")));
  EXPECT_EQ(install.exitStatus, 0);
  EXPECT_TRUE(install.releasedBeforeExit);
  EXPECT_EQ(waitForFile(record), "--flag\ntwo words\n\nmarker=1\ncwd=" + fs::current_path().string() + "\n");
}

TEST(Upgrade, SignatureIsTheLinuxOneElseTheGenericOneWhicheverAddressServes) {
  auto& host = UpdateHost::shared();
  const std::string refused = "[UPGRADE ERROR] Signature check failed: the downloaded binary was not signed with "
                              "the release key. The download was discarded; nothing was installed.\n\n";
  const std::string unsigned_ = "[UPGRADE ERROR] The version document carries no signature for this platform, so "
                                "the downloaded binary cannot be verified. The download was discarded; nothing "
                                "was installed.\n\n";
  struct Case {
    const char* address;       // the member that names the download
    std::string signatures;    // the signature members; GOOD and WRONG stand for the release's signatures
    std::optional<std::string> refusal;  // nothing: installed
  };
  const Case cases[] = {
      {"download_linux", R"("signature_linux": "GOOD")", std::nullopt},
      {"download_linux", R"("signature": "GOOD")", std::nullopt},
      {"download_url", R"("signature_linux": "GOOD")", std::nullopt},
      {"download_url", R"("signature": "GOOD")", std::nullopt},
      {"download_linux", R"("signature_linux": "GOOD", "signature": "WRONG")", std::nullopt},
      {"download_url", R"("signature_linux": "GOOD", "signature": "WRONG")", std::nullopt},
      {"download_linux", R"("signature_linux": " ", "signature": "GOOD")", std::nullopt},
      {"download_url", R"("signature_linux": "WRONG", "signature": "GOOD")", refused},
      {"download_linux", R"("signature_linux": "WRONG", "signature": "GOOD")", refused},
      {"download_url", R"("signature_windows": "GOOD")", unsigned_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.signatures);
    Installation install;
    const fs::path record = install.dir / "restarted.txt";
    const std::string release = recordingRelease(record);
    std::string signatures = c.signatures;
    for (const auto& [name, value] : {std::pair{std::string("GOOD"), host.sign(release)},
                                      std::pair{std::string("WRONG"), host.signWithOtherKey(release)}})
      if (const auto at = signatures.find(name); at != std::string::npos) signatures.replace(at, name.size(), value);
    install.publish("\"" + std::string(c.address) + R"(": ")" + install.host(release) + "\", " + signatures);

    install.upgrade();

    if (c.refusal) {
      EXPECT_THAT(install.printed, EndsWith("[UPGRADE] Downloading new server binary...\n" + *c.refusal));
      EXPECT_EQ(readFile(install.exe), kRunningBinary);
      EXPECT_FALSE(fs::exists(withSuffix(install.exe, ".new")));
      EXPECT_FALSE(install.exitStatus);
    } else {
      EXPECT_THAT(install.printed, EndsWith("[UPGRADE SUCCESS] Upgrade applied! Restarting server...\n"));
      EXPECT_EQ(readFile(install.exe), release);
      EXPECT_EQ(install.exitStatus, 0);
      EXPECT_THAT(waitForFile(record), HasSubstr("marker=1\n"));
    }
  }
}

TEST(Upgrade, SymbolicLinksAreResolvedBeforeTheSwap) {
  Installation install;
  const fs::path link = install.dir / "server-link";
  fs::create_symlink(install.exe, link);
  const fs::path record = install.dir / "restarted.txt";
  const std::string release = recordingRelease(record);
  install.publishSigned(release, UpdateHost::shared().sign(release));
  const fs::path target = install.exe;
  install.exe = link;

  install.upgrade();

  EXPECT_EQ(install.exitStatus, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(target), release);
  EXPECT_EQ(readFile(withSuffix(target, ".old")), kRunningBinary);
  EXPECT_FALSE(fs::exists(withSuffix(link, ".old")));
  EXPECT_EQ(waitForFile(record), "\nmarker=1\ncwd=" + fs::current_path().string() + "\n");  // no arguments
}

TEST(Upgrade, FailedRestartKeepsTheOldProcessWithTheNewBinaryInPlace) {
  Installation install;
  const std::string release = "not an executable format\n";
  install.publishSigned(release, UpdateHost::shared().sign(release));

  install.upgrade();

  EXPECT_THAT(install.printed,
              EndsWith("[UPGRADE SUCCESS] Upgrade applied! Restarting server...\n"
                       "[UPGRADE WARN] Server binary replaced, but automatic restart failed: fork/exec " +
                       install.exe.string() + ": Exec format error. Please restart manually.\n\n"));
  EXPECT_FALSE(install.exitStatus);
  EXPECT_EQ(readFile(install.exe), release);
  EXPECT_EQ(readFile(withSuffix(install.exe, ".old")), kRunningBinary);
}

TEST(Upgrade, FileErrorsStopTheSwapAndRemoveTheDownload) {
  struct Case {
    std::string name;
    const char* blocked;  // a directory with content takes the place of this file
    std::string tail;
  };
  const Case cases[] = {
      {"new file cannot be created", ".new", "[UPGRADE ERROR] Failed to create temporary file: open "},
      {"current binary cannot be moved", ".old", "[UPGRADE ERROR] Failed to move current binary: rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    const std::string release = "#!/bin/sh\necho release 3.2.0\n";
    install.publishSigned(release, UpdateHost::shared().sign(release));
    const fs::path blocked = withSuffix(install.exe, c.blocked);
    fs::create_directories(blocked);
    writeFile(blocked / "keep", "x");

    install.upgrade();

    EXPECT_THAT(install.printed, HasSubstr("[UPGRADE] Downloading new server binary...\n" + c.tail));
    EXPECT_THAT(install.printed, EndsWith("\n\n"));
    EXPECT_EQ(readFile(install.exe), kRunningBinary);
    EXPECT_EQ(readFile(blocked / "keep"), "x");
    if (std::string(c.blocked) != ".new") {
      EXPECT_FALSE(fs::exists(withSuffix(install.exe, ".new")));
    }
    EXPECT_FALSE(install.exitStatus);
  }
}

TEST(ListenAfterUpgrade, RetriesOnlyWhileThePortIsStillHeld) {
  struct Case {
    std::string name;
    std::vector<Result<void>> attempts;  // what each listen call returns; the last repeats
    std::optional<std::string> result;
    int calls;
  };
  const std::string inUse = "listen tcp :8080: bind: Address already in use";
  // A bind's errno as the socket layer reports it, and as the portable condition.
  const Error heldBySystem{std::error_code(EADDRINUSE, std::system_category()), inUse};
  const Error heldGeneric{std::make_error_code(std::errc::address_in_use), inUse};
  const Error unknownPort{std::make_error_code(std::errc::invalid_argument), "listen tcp :abc: unknown port"};
  // Only the code decides: a text that reads like a held port is not retried.
  const Error sameTextOtherCode{std::make_error_code(std::errc::permission_denied), inUse};
  const Case cases[] = {
      {"free at once", {Result<void>()}, std::nullopt, 1},
      {"freed after two tries", {heldBySystem, heldGeneric, Result<void>()}, std::nullopt, 3},
      {"other failure", {unknownPort}, "listen tcp :abc: unknown port", 1},
      {"held for good", {heldBySystem}, inUse, 11},
      {"another code with the same text", {sameTextOtherCode}, inUse, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::chrono::milliseconds slept{0};
    const auto result = listenAfterUpgrade(
        [&]() { return c.attempts[std::min<std::size_t>(calls++, c.attempts.size() - 1)]; },
        std::chrono::seconds(1), [&](std::chrono::milliseconds d) { slept += d; });
    EXPECT_EQ(result ? std::nullopt : std::optional<std::string>(result.error().message()), c.result);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(slept, std::chrono::milliseconds(100) * (c.calls - 1));
  }
}

TEST(ListenAfterUpgrade, RestartMarkerIsTakenOnce) {
  ::setenv(kUpgradeRestartVariable, "1", 1);
  EXPECT_TRUE(takeUpgradeRestartMarker());
  EXPECT_EQ(std::getenv(kUpgradeRestartVariable), nullptr);
  EXPECT_FALSE(takeUpgradeRestartMarker());
}

}  // namespace
}  // namespace qs::update
