#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/event_log.h"
#include "core/fd_write.h"
#include "core/format.h"
#include "update/http_fetch.h"
#include "update/update.h"

extern char** environ;

namespace qs::update {

namespace fs = std::filesystem;

namespace {

// "open /path: reason", keeping errno as the code.
Error opError(std::string_view op, const fs::path& path, int err) {
  return systemError(err, std::string(op) + " " + path.string());
}

std::string renameError(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return "rename " + from.string() + " " + to.string() + ": " + ec.message();
}

fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// CMake builds throw-away executables (try_run, scratch projects) below its CMakeFiles folder, in
// "TryCompile-*" directories (older releases: "CMakeTmp"). A binary there, or one whose path names both
// a temp folder and a main program, is a development build that must not overwrite itself.
bool isDevelopmentBuildPath(const std::string& path) {
  const std::string lower = toLowerAscii(path);
  for (const char* marker : {"/cmakefiles/", "trycompile-", "cmaketmp"})
    if (lower.find(marker) != std::string::npos) return true;
  return lower.find("temp") != std::string::npos && lower.find("main") != std::string::npos;
}

bool isHTTPSURL(std::string_view url) { return toLowerAscii(url.substr(0, 8)) == "https://"; }

// The running executable with symbolic links resolved. Resolution is best effort: the kernel's link is
// already absolute, and an override keeps its spelling when it cannot be resolved.
Result<fs::path> executablePath(const fs::path& override) {
  fs::path exe;
  std::error_code ec;
  if (override.empty()) {
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{ec, "readlink /proc/self/exe: " + ec.message()};
  } else {
    exe = fs::absolute(override, ec);
    if (ec) return Error{ec};
  }
  const fs::path resolved = fs::canonical(exe, ec);
  return ec ? exe : resolved;
}


// Streams the release into newPath. Prints the failure and returns false when the command has to stop;
// the new file exists afterwards only when true is returned.
bool downloadRelease(const UpdateSettings& settings, const std::string& url, const fs::path& newPath,
                     const Output& out) {
  int fd = -1;
  std::int64_t written = 0;
  Result<void> created, copied;  // the first failure of each step
  auto createFile = [&] {
    fd = ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
      created = opError("open", newPath, errno);
      return false;
    }
    ::fchmod(fd, 0755);  // a stale file from an earlier attempt may lack the execute bits; some file systems have none
    return true;
  };

  FetchRequest request;
  request.url = url;
  request.timeout = settings.downloadTimeout;
  request.caBundle = settings.caBundle;
  const FetchOutcome outcome = fetch(request, {[&](long status) { return status == 200 && createFile(); },
                                               [&](std::string_view data) {
                                                 if (!writeAll(fd, data)) {
                                                   copied = opError("write", newPath, errno);
                                                   return false;
                                                 }
                                                 written += static_cast<std::int64_t>(data.size());
                                                 return true;
                                               }});

  if (!outcome.responded && created) {
    out("[UPGRADE ERROR] Failed to download update: Get \"" + url + "\": " + outcome.transport.error().message() +
        "\n\n");
    return false;
  }
  if (outcome.status != 200) {
    out(sformat("[UPGRADE ERROR] Download returned status %ld\n\n", outcome.status));
    return false;
  }
  if (fd < 0 && created) createFile();  // a 200 whose header block libcurl did not hand over
  if (!created) {
    out("[UPGRADE ERROR] Failed to create temporary file: " + created.error().message() + "\n\n");
    return false;
  }
  if (copied && !outcome.transport) {
    const Error& e = outcome.transport.error();
    copied = Error{e.code, "reading response body: " + e.message()};
  }

  Result<void> closed;
  // On disk before the swap, so a crash right after it cannot leave a truncated executable in place.
  if (::fsync(fd) != 0 && errno != EINVAL) closed = opError("fsync", newPath, errno);
  if (::close(fd) != 0 && closed) closed = opError("close", newPath, errno);

  std::string failure;
  if (!copied) {
    failure = "[UPGRADE ERROR] Download failed: " + copied.error().message() + "\n\n";
  } else if (!closed) {
    failure = "[UPGRADE ERROR] Failed to finalize downloaded binary: " + closed.error().message() + "\n\n";
  } else if (written == 0) {
    failure = "[UPGRADE ERROR] Downloaded binary is empty.\n\n";
  }
  if (failure.empty()) return true;
  std::error_code ec;
  fs::remove(newPath, ec);
  out(failure);
  return false;
}

// The downloaded bytes must carry the release key's signature before anything on disk is swapped.
bool verifyDownload(const UpdateSettings& settings, const std::string& signature, const fs::path& newPath,
                    const Output& out) {
  std::ifstream in(newPath, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const Result<void> verified = !in.good() && !in.eof()
                                    ? Result<void>(Error{UpdateErrc::DownloadUnreadable})
                                    : verifyReleaseSignature(settings.publicKey, signature, content.str());
  if (verified) return true;
  std::error_code ec;
  fs::remove(newPath, ec);
  out("[UPGRADE ERROR] " + verified.error().message() + " The download was discarded; nothing was installed.\n\n");
  return false;
}

// Starts the executable with our arguments, standard streams, working directory and environment, plus the
// marker that makes it wait for our ports. Only the three standard streams are handed down: an inherited
// listening socket would keep the ports bound for as long as the new process lives.
Result<void> spawnRestart(const fs::path& exe, const std::vector<std::string>& arguments) {
  std::vector<std::string> args{exe.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env;
  const std::string markerPrefix = std::string(kUpgradeRestartVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(markerPrefix)) env.emplace_back(*e);
  env.push_back(markerPrefix + "1");

  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // glibc reports a failed exec here, so a binary that cannot start is noticed while we still serve.
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return systemError(rc, "fork/exec " + exe.string());
  return {};
}

}  // namespace

void handleUpgradeCommand(const UpgradeContext& context) {
  const Output out = context.output ? context.output : Output(writeStdout);
  const UpdateSettings& settings = context.settings;
  if (!settings.selfUpgrade) {
    out(kSelfUpgradeOffText);
    return;
  }

  auto located = executablePath(context.executablePath);
  if (!located) {
    out("\n[UPGRADE ERROR] Could not determine executable path: " + located.error().message() + "\n\n");
    return;
  }
  const fs::path exe = *located;
  if (isDevelopmentBuildPath(exe.string())) {
    out("\n[UPGRADE WARN] The server is running as a temporary development build (from a CMake scratch or "
        "temporary build directory).\n");
    out("Automatic upgrade is only supported for standalone compiled binaries.\n");
    out("Detected path: " + exe.string() + "\n\n");
    return;
  }

  out("\n[UPGRADE] Checking for updates...\n");
  const auto checked = checkForServerUpdate(settings);
  const std::string current = currentVersionText();
  if (!checked) {
    out("[UPGRADE ERROR] Failed to check for updates: " + checked.error().message() + "\n\n");
    return;
  }
  const UpdateCheck& check = *checked;
  if (!check.updateAvailable) {
    out("[UPGRADE] Server is already on the latest version (" + current + "). No upgrade required.\n\n");
    return;
  }
  out("[UPGRADE] New version available: v" + std::string(stripOneV(check.latestVersion)) + " (Current: " +
      current + ")\n");
  out("[UPGRADE] Source: " + check.downloadURL + "\n");
  if (check.downloadURL.empty() || !isHTTPSURL(check.downloadURL)) {
    out("[UPGRADE ERROR] No download URL available for this platform.\n\n");
    return;
  }

  out("[UPGRADE] Downloading new server binary...\n");
  const fs::path newPath = withSuffix(exe, ".new");
  const fs::path oldPath = withSuffix(exe, ".old");
  if (!downloadRelease(settings, check.downloadURL, newPath, out)) return;
  if (!verifyDownload(settings, check.downloadSignature, newPath, out)) return;

  std::error_code ec;
  fs::remove(oldPath, ec);  // usually absent; a failure shows up in the rename below
  fs::rename(exe, oldPath, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(newPath, ignored);
    out("[UPGRADE ERROR] Failed to move current binary: " + renameError(exe, oldPath, ec) + "\n\n");
    return;
  }
  fs::rename(newPath, exe, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(oldPath, exe, ignored);
    out("[UPGRADE ERROR] Failed to activate new binary: " + renameError(newPath, exe, ec) + "\n\n");
    return;
  }

  out("[UPGRADE SUCCESS] Upgrade applied! Restarting server...\n");
  if (context.restartBySupervisor) {
    out(sformat("[UPGRADE] Running under systemd: exiting with status %d; the service restarts with the new "
                "binary.\n",
                kSupervisorRestartStatus));
    if (context.beforeExit) context.beforeExit();
    if (context.exitProcess)
      context.exitProcess(kSupervisorRestartStatus);
    else
      std::_Exit(kSupervisorRestartStatus);
    return;
  }
  if (auto spawned = spawnRestart(exe, context.arguments); !spawned) {
    out("[UPGRADE WARN] Server binary replaced, but automatic restart failed: " + spawned.error().message() +
        ". Please restart manually.\n\n");
    return;
  }
  if (context.beforeExit) context.beforeExit();
  // No orderly shutdown: the new process is already starting and waits for our ports.
  if (context.exitProcess)
    context.exitProcess(0);
  else
    std::_Exit(0);
}

bool runningUnderSystemd() {
  const char* id = std::getenv("INVOCATION_ID");
  return id && *id;
}

bool takeUpgradeRestartMarker() {
  const char* v = std::getenv(kUpgradeRestartVariable);
  const bool marked = v && std::string_view(v) == "1";
  ::unsetenv(kUpgradeRestartVariable);
  return marked;
}

Result<void> listenAfterUpgrade(const std::function<Result<void>()>& listen, std::chrono::milliseconds limit,
                                const std::function<void(std::chrono::milliseconds)>& sleep) {
  constexpr auto kInterval = 100ms;
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto listened = listen();
    if (listened) return listened;
    // errno codes and Asio's own compare equal to the portable condition.
    const bool portStillHeld = listened.error().code == std::errc::address_in_use;
    if (!portStillHeld || waited >= limit) return listened;
    if (sleep)
      sleep(kInterval);
    else
      std::this_thread::sleep_for(kInterval);
    waited += kInterval;
  }
}

}  // namespace qs::update
