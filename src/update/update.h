#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "update/update_errc.h"

namespace qs {
class EventLog;
}

namespace qs::update {

using namespace std::chrono_literals;

// Receives console text exactly as it is to appear on standard output.
using Output = std::function<void(std::string_view)>;

inline constexpr const char* kDefaultVersionURL = "https://updates.quillsparrow.example/quillsparrow/version.json";
// The operating-system name this build passes when it picks a download address and its signature.
inline constexpr std::string_view kPlatform = "linux";
// Set in the environment of a server started by a self-upgrade, so it waits for the ports of the process
// it replaces instead of giving up on the first bind.
inline constexpr const char* kUpgradeRestartVariable = "QS_UPGRADE_RESTART";

// Where updates come from and how they are trusted. Read once from the environment; tests fill it directly.
struct UpdateSettings {
  std::string versionURL = kDefaultVersionURL;  // QS_UPDATE_URL; must be https://
  std::string caBundle;                         // QS_UPDATE_CA_BUNDLE; empty: the system's trust store
  std::string publicKey;  // QS_RELEASE_PUBLIC_KEY: Ed25519, base64 of the raw 32 bytes or of DER, or PEM text
  // QS_SELF_UPGRADE: "off" (also "no", "false", "0") where a package manager owns the executable; `upgrade`
  // then changes nothing and says so, while `update` still reports a newer release.
  bool selfUpgrade = true;
  std::chrono::milliseconds checkTimeout = 5s;
  std::chrono::milliseconds downloadTimeout = 60s;
  std::chrono::milliseconds startupDelay = 500ms;

  // Unset or empty variables keep the defaults above.
  static UpdateSettings fromEnvironment();
  static UpdateSettings fromEnvironment(const std::function<std::string(const char*)>& env);
};

// The server block of the remote version document. Every member is optional and empty when missing.
struct RemoteServerVersionInfo {
  std::string Version;
  std::string ReleaseDate;
  std::string DownloadURL;
  std::string DownloadWindows;
  std::string DownloadLinux;
  // Base64 Ed25519 signatures of the release executables: the platform's own when set, else the generic one,
  // whichever address the download came from.
  std::string Signature;
  std::string SignatureWindows;
  std::string SignatureLinux;
};

struct RemoteVersionFile {
  RemoteServerVersionInfo Server;
};

// Lenient reading: member names match without regard to letter case, unknown members are ignored, null
// leaves a member empty; a member of the wrong JSON type or text that is not JSON is an error.
Result<RemoteVersionFile> decodeRemoteVersionFile(std::string_view body);

// What one successful check found.
struct UpdateCheck {
  bool updateAvailable = false;
  std::string latestVersion;  // trimmed, a leading "v" kept
  std::string releaseDate;
  std::string downloadURL;        // for this build's platform
  std::string downloadSignature;  // for this build's platform, picked like downloadURL but on its own
};

// "v3.1.0"
std::string currentVersionText();
// The version without one leading "v", as the console shows it after its own "v".
std::string_view stripOneV(std::string_view version);

// Fetches the version document anew (no cache) and compares versions as text; any difference is an
// update. Blocks for at most settings.checkTimeout. Thread-safe; no state is shared between calls. A failure
// reports no update; its message is the console's text for it.
Result<UpdateCheck> checkForServerUpdate(const UpdateSettings& settings);

// The platform's own address when it is set, else the generic one; trimmed, possibly empty.
std::string resolveServerDownloadURL(std::string_view os, const RemoteServerVersionInfo& info);
// The platform's own signature when it is set, else the generic one; trimmed, possibly empty. It does not
// depend on which address resolveServerDownloadURL picks.
std::string resolveServerDownloadSignature(std::string_view os, const RemoteServerVersionInfo& info);

// Meant to run as a task of its own that nobody awaits: waits briefly, checks, and logs the outcome.
// Errors (no network, no host) are swallowed without a word.
void checkVersionAtStartup(const UpdateSettings& settings, EventLog& log);
// Starts checkVersionAtStartup on a detached thread; log must live until the process ends.
void startVersionCheckTask(UpdateSettings settings, EventLog& log);

// The console's report of a check, without the "Checking..." line that precedes it. Without the self-upgrade
// the last line points to the package manager instead of to `upgrade`.
std::string formatUpdateReport(const Result<UpdateCheck>& check, bool selfUpgrade = true);
// The whole update command: the "Checking..." line, the check, the report.
void runUpdateCommand(const UpdateSettings& settings, const Output& output);

// Checks an Ed25519 signature (base64) of data against the release key. Fails with the reason the data must
// not be trusted (an UpdateErrc whose message is one sentence for the console).
Result<void> verifyReleaseSignature(std::string_view publicKey, std::string_view signatureBase64,
                                    std::string_view data);

// The exit status that asks the service manager for a restart after a swap (EX_TEMPFAIL; the unit file
// names it in RestartForceExitStatus=).
inline constexpr int kSupervisorRestartStatus = 75;
// True when INVOCATION_ID is set and not empty.
bool runningUnderSystemd();

struct UpgradeContext {
  UpdateSettings settings;
  Output output;                       // empty: standard output
  std::vector<std::string> arguments;  // the command-line arguments after the program name
  std::filesystem::path executablePath;  // empty: the running executable (/proc/self/exe)
  // Runs after the new process has started and right before this one ends, e.g. to close the listening
  // sockets so the new process can bind at once.
  std::function<void()> beforeExit;
  std::function<void(int)> exitProcess;  // empty: std::_Exit
  // Under a service manager (systemd sets INVOCATION_ID) a started process would die with the old one's
  // control group: the upgrade then ends with kSupervisorRestartStatus and the manager starts the new file.
  bool restartBySupervisor = runningUnderSystemd();
};

// What `upgrade` prints when the self-upgrade is off.
inline constexpr std::string_view kSelfUpgradeOffText =
    "\n[UPGRADE] Self-upgrade is off (QS_SELF_UPGRADE=off): this installation is updated through its package "
    "manager (apt). Nothing was changed; 'update' shows whether a newer release exists.\n\n";

// With the self-upgrade off, prints kSelfUpgradeOffText and touches nothing, not even the update host.
// Otherwise downloads the latest release next to the executable, verifies its signature, swaps the files, starts it
// with the same arguments, environment, working directory and standard streams, and ends this process.
// Every outcome is printed; nothing is logged. Returns only when the upgrade stopped (or exitProcess
// returned). Runs in the console task; takes no lock.
void handleUpgradeCommand(const UpgradeContext& context);

// True when this process was started by a self-upgrade. Clears the marker from the environment so later
// children do not inherit it. Call once at start, before any thread exists.
bool takeUpgradeRestartMarker();

// Opens a listening socket through listen. After a self-upgrade the replaced process may still hold the port
// for a moment, so a bind refused as address in use (by its code) is retried every 100 ms until limit has
// passed; any other failure is returned at once.
Result<void> listenAfterUpgrade(const std::function<Result<void>()>& listen, std::chrono::milliseconds limit = 10s,
                                const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace qs::update
