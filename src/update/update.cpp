#include "update/update.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/event_log.h"
#include "core/format.h"
#include "core/json_text.h"
#include "core/version.h"
#include "update/http_fetch.h"

namespace qs::update {

namespace {

using json = nlohmann::ordered_json;  // keeps document order, so a later duplicate member wins

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Sets field from a string member; null leaves it alone; any other type is the decoding error.
Result<void> takeString(const std::string& key, const json& value, std::string& field) {
  if (value.is_null()) return {};
  if (!value.is_string())
    return errorWith(UpdateErrc::VersionDocumentInvalid,
                     "member \"" + key + "\" is " + std::string(value.type_name()) + ", expected a string");
  field = value.get<std::string>();
  return {};
}

Result<void> decodeServerBlock(const json& block, RemoteServerVersionInfo& info) {
  const std::pair<const char*, std::string*> fields[] = {
      {"version", &info.Version},
      {"release_date", &info.ReleaseDate},
      {"download_url", &info.DownloadURL},
      {"download_windows", &info.DownloadWindows},
      {"download_linux", &info.DownloadLinux},
      {"signature", &info.Signature},
      {"signature_windows", &info.SignatureWindows},
      {"signature_linux", &info.SignatureLinux},
  };
  for (auto it = block.begin(); it != block.end(); ++it) {
    for (const auto& [name, field] : fields) {
      if (!keyEquals(it.key(), name)) continue;
      if (auto taken = takeString("server." + std::string(name), it.value(), *field); !taken) return taken;
    }
  }
  return {};
}

// The platform's own member when it is set, else the generic one. Addresses and signatures are picked each
// on its own: a release is one binary whichever address serves it, and the key decides whether it is ours.
std::string pickForPlatform(std::string_view os, const std::string& linuxValue, const std::string& windowsValue,
                            const std::string& genericValue) {
  if (os == "linux" && !trimSpace(linuxValue).empty()) return trimmed(linuxValue);
  if (os == "windows" && !trimSpace(windowsValue).empty()) return trimmed(windowsValue);
  return trimmed(genericValue);
}

}  // namespace

UpdateSettings UpdateSettings::fromEnvironment() {
  return fromEnvironment([](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  });
}

UpdateSettings UpdateSettings::fromEnvironment(const std::function<std::string(const char*)>& env) {
  const auto envOr = [&env](const char* name, std::string fallback) {
    std::string v = env(name);
    return v.empty() ? std::move(fallback) : v;
  };
  UpdateSettings s;
  s.versionURL = envOr("QS_UPDATE_URL", s.versionURL);
  s.caBundle = envOr("QS_UPDATE_CA_BUNDLE", "");
  s.publicKey = envOr("QS_RELEASE_PUBLIC_KEY", "");
  const std::string selfUpgrade = toLowerAscii(trimSpace(env("QS_SELF_UPGRADE")));
  s.selfUpgrade = !(selfUpgrade == "off" || selfUpgrade == "no" || selfUpgrade == "false" || selfUpgrade == "0");
  return s;
}

Result<RemoteVersionFile> decodeRemoteVersionFile(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return errorWith(UpdateErrc::VersionDocumentInvalid, withoutJsonExceptionId(e.what()));
  }
  RemoteVersionFile file;
  if (doc.is_null()) return file;
  if (!doc.is_object())
    return errorWith(UpdateErrc::VersionDocumentInvalid,
                     "the document is " + std::string(doc.type_name()) + ", expected an object");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!keyEquals(it.key(), "server") || it.value().is_null()) continue;
    if (!it.value().is_object())
      return errorWith(UpdateErrc::VersionDocumentInvalid,
                       "member \"server\" is " + std::string(it.value().type_name()) + ", expected an object");
    if (auto decoded = decodeServerBlock(it.value(), file.Server); !decoded) return decoded.error();
  }
  return file;
}

std::string currentVersionText() { return std::string("v") + serverVersion; }

std::string_view stripOneV(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

std::string resolveServerDownloadURL(std::string_view os, const RemoteServerVersionInfo& info) {
  return pickForPlatform(os, info.DownloadLinux, info.DownloadWindows, info.DownloadURL);
}

std::string resolveServerDownloadSignature(std::string_view os, const RemoteServerVersionInfo& info) {
  return pickForPlatform(os, info.SignatureLinux, info.SignatureWindows, info.Signature);
}

Result<UpdateCheck> checkForServerUpdate(const UpdateSettings& settings) {
  FetchRequest request;
  request.url = settings.versionURL;
  request.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
  request.timeout = settings.checkTimeout;
  request.caBundle = settings.caBundle;
  std::string body;
  const FetchOutcome outcome = fetch(request, {[](long status) { return status == 200; },
                                               [&body](std::string_view data) {
                                                 body.append(data);
                                                 return true;
                                               }});
  if (!outcome.responded) {
    const Error& e = outcome.transport.error();
    return Error{e.code, "Get \"" + settings.versionURL + "\": " + e.message()};
  }
  if (outcome.status != 200) return Error{UpdateErrc::UnexpectedStatus, sformat("HTTP status %ld", outcome.status)};
  if (!outcome.transport) {
    const Error& e = outcome.transport.error();
    return Error{e.code, "reading version document: " + e.message()};
  }

  auto decoded = decodeRemoteVersionFile(body);
  if (!decoded) return decoded.error();
  const RemoteServerVersionInfo& info = decoded->Server;

  UpdateCheck check;
  check.latestVersion = trimmed(info.Version);
  check.releaseDate = trimmed(info.ReleaseDate);
  check.downloadURL = resolveServerDownloadURL(kPlatform, info);
  check.downloadSignature = resolveServerDownloadSignature(kPlatform, info);
  // No ordering of versions: the host names the release to run, so any difference counts, a lower
  // number included.
  const std::string current = trimmed(currentVersionText());
  const std::string_view latest = stripOneV(check.latestVersion);
  check.updateAvailable = !latest.empty() && latest != stripOneV(current);
  return check;
}

void checkVersionAtStartup(const UpdateSettings& settings, EventLog& log) {
  std::this_thread::sleep_for(settings.startupDelay);
  const auto checked = checkForServerUpdate(settings);
  if (!checked) return;
  const UpdateCheck& check = *checked;
  const std::string current = currentVersionText();
  if (!check.updateAvailable) {
    log.logf("START", "Server is running the latest version (%s).", current.c_str());
    return;
  }
  log.logf("UPDATE", "A new server version is available: v%s (Current: %s, Released: %s).",
           std::string(stripOneV(check.latestVersion)).c_str(), current.c_str(), check.releaseDate.c_str());
  log.logf("UPDATE", "Download or upgrade via: %s (or run 'upgrade' in CLI)", check.downloadURL.c_str());
}

void startVersionCheckTask(UpdateSettings settings, EventLog& log) {
  std::thread([settings = std::move(settings), &log] { checkVersionAtStartup(settings, log); }).detach();
}

std::string formatUpdateReport(const Result<UpdateCheck>& checked, bool selfUpgrade) {
  const std::string current = currentVersionText();
  if (!checked) return "[UPDATE ERROR] Could not check for updates: " + checked.error().message() + "\n\n";
  const UpdateCheck& check = *checked;
  if (!check.updateAvailable) return "[UPDATE] quillSparrow Server is up to date (" + current + ").\n\n";
  return "[UPDATE] A new server version is available: v" + std::string(stripOneV(check.latestVersion)) +
         " (Current: " + current + ", Released: " + check.releaseDate + ").\n" +
         "[UPDATE] Download URL: " + check.downloadURL + "\n" +
         (selfUpgrade ? "[UPDATE] Type 'upgrade' to automatically download and apply the update.\n\n"
                      : "[UPDATE] Install it through the package manager (apt); 'upgrade' is off here.\n\n");
}

void runUpdateCommand(const UpdateSettings& settings, const Output& output) {
  const Output out = output ? output : Output(writeStdout);
  out("\n[UPDATE] Checking for server updates...\n");
  out(formatUpdateReport(checkForServerUpdate(settings), settings.selfUpgrade));
}

}  // namespace qs::update
