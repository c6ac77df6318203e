#include "console/console.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <vector>

#include "console/views.h"
#include "core/clock.h"
#include "console/config_commands.h"
#include "core/config.h"
#include "core/console_line.h"
#include "core/daily_log_name.h"
#include "core/event_log.h"
#include "core/format.h"
#include "core/unicode_text.h"
#include "protection/block_list_commands.h"
#include "storage/storage.h"
#include "transfer_db/resumable_store.h"
#include "transfer_db/transfer_store.h"

namespace qs::console {
namespace fs = std::filesystem;

namespace {

enum class Action {
  Help,
  Exit,
  Transfers,
  Storage,
  Blocked,
  UnblockAll,
  Clear,
  Cleanup,
  DeleteAll,
  LogsClear,
  Update,
  Upgrade
};

struct CommandName {
  std::string_view name;
  Action action;
};

// Every command is a whole normalised line. German words with umlauts are listed in both spellings, and the
// two misspellings operators actually type are commands in their own right.
constexpr CommandName kCommands[] = {
    {"?", Action::Help},
    {"help", Action::Help},
    {"hilfe", Action::Help},
    {"befehle", Action::Help},
    {"commands", Action::Help},
    {"befehlsliste", Action::Help},
    {"befehlsliste anzeigen", Action::Help},
    {"befehlsliste anziegen", Action::Help},
    {"bfehlsliste anziegen", Action::Help},

    {"q", Action::Exit},
    {"exit", Action::Exit},
    {"quit", Action::Exit},
    {"stop", Action::Exit},
    {"beenden", Action::Exit},
    {"shutdown", Action::Exit},

    {"ls", Action::Transfers},
    {"list", Action::Transfers},
    {"status", Action::Transfers},
    {"transfer", Action::Transfers},
    {"transfers", Action::Transfers},
    {"aktuelle transfers", Action::Transfers},
    {"transfers anzeigen", Action::Transfers},
    {"aktuelle transfers anzeigen", Action::Transfers},

    {"df", Action::Storage},
    {"ram", Action::Storage},
    {"disk", Action::Storage},
    {"memory", Action::Storage},
    {"storage", Action::Storage},
    {"speicher", Action::Storage},
    {"speicherplatz", Action::Storage},
    {"speicherbedarf", Action::Storage},
    {"speicher anzeigen", Action::Storage},
    {"aktuell verwendeten speicherbedarf", Action::Storage},
    {"aktuell verwendeten speicherbedarf anzeigen", Action::Storage},

    {"ips", Action::Blocked},
    {"blocked", Action::Blocked},
    {"sperren", Action::Blocked},
    {"fail2ban", Action::Blocked},
    {"ip-sperren", Action::Blocked},
    {"ips anzeigen", Action::Blocked},
    {"gesperrte ips", Action::Blocked},
    {"sperren anzeigen", Action::Blocked},
    {"gesperrte ips anzeigen", Action::Blocked},

    {"unblock-all", Action::UnblockAll},
    {"alle entsperren", Action::UnblockAll},
    {"sperren loeschen", Action::UnblockAll},
    {"sperren löschen", Action::UnblockAll},
    {"alle ips entsperren", Action::UnblockAll},
    {"ip sperren aufheben", Action::UnblockAll},
    {"alle sperren aufheben", Action::UnblockAll},

    {"clr", Action::Clear},
    {"cls", Action::Clear},
    {"clear", Action::Clear},
    {"clearscreen", Action::Clear},
    {"clear-screen", Action::Clear},
    {"bildschirm leeren", Action::Clear},

    {"clean", Action::Cleanup},
    {"cleanup", Action::Cleanup},
    {"aufraeumen", Action::Cleanup},
    {"aufräumen", Action::Cleanup},
    {"aufraeumen manuell", Action::Cleanup},
    {"aufräumen manuell", Action::Cleanup},
    {"aufraeumen manuell starten", Action::Cleanup},
    {"aufräumen manuell starten", Action::Cleanup},
    {"das aufraeumen manuell starten", Action::Cleanup},
    {"das aufräumen manuell starten", Action::Cleanup},

    {"rm", Action::DeleteAll},
    {"del", Action::DeleteAll},
    {"purge", Action::DeleteAll},
    {"delete", Action::DeleteAll},
    {"remove", Action::DeleteAll},
    {"loeschen", Action::DeleteAll},
    {"löschen", Action::DeleteAll},
    {"delete-all", Action::DeleteAll},
    {"alle loeschen", Action::DeleteAll},
    {"alle löschen", Action::DeleteAll},
    {"delete transfers", Action::DeleteAll},
    {"remove transfers", Action::DeleteAll},
    {"transfers loeschen", Action::DeleteAll},
    {"transfers löschen", Action::DeleteAll},
    {"alle transfers loeschen", Action::DeleteAll},
    {"alle transfers löschen", Action::DeleteAll},

    {"logs clear", Action::LogsClear},
    {"clear logs", Action::LogsClear},
    {"clear-logs", Action::LogsClear},
    {"logs delete", Action::LogsClear},

    {"update", Action::Update},
    {"check update", Action::Update},
    {"check-update", Action::Update},

    {"upgrade", Action::Upgrade},
    {"auto-upgrade", Action::Upgrade},
    {"self-upgrade", Action::Upgrade},
};

std::optional<Action> lookupCommand(std::string_view normalised) {
  for (const CommandName& c : kCommands)
    if (c.name == normalised) return c.action;
  return std::nullopt;
}

struct Prefix {
  std::string_view text;
  std::size_t words;  // how many words of the entered line the prefix covers
};

std::optional<Prefix> banPrefix(const std::string& norm) {
  static constexpr Prefix kBan[] = {{"ban ", 1}, {"block ", 1}, {"ip sperren ", 2}, {"sperren ", 1}};
  for (const Prefix& p : kBan) {
    if (!norm.starts_with(p.text)) continue;
    // "ip sperren aufheben" lifts every ban, and "sperren" with these words names a view or a lift.
    if (p.text == "ip sperren " && norm == "ip sperren aufheben") continue;
    if (p.text == "sperren ") {
      static constexpr std::string_view kOtherWords[] = {"anzeigen", "aufheben", "löschen", "loeschen"};
      const bool otherCommand = std::any_of(std::begin(kOtherWords), std::end(kOtherWords),
                                            [&](std::string_view w) { return norm.find(w) != std::string::npos; });
      if (otherCommand) continue;
    }
    return p;
  }
  return std::nullopt;
}

std::optional<Prefix> unblockPrefix(const std::string& norm) {
  static constexpr Prefix kUnblock[] = {{"unblock ", 1}, {"ip entsperren ", 2}, {"entsperren ", 1}};
  for (const Prefix& p : kUnblock)
    if (norm.starts_with(p.text)) return p;
  return std::nullopt;
}

bool isConfigCommand(const std::string& norm) {
  return norm.starts_with("config") || norm.starts_with("settings") || norm.starts_with("einstellungen");
}

long long ll(std::int64_t v) { return static_cast<long long>(v); }

}  // namespace

LogClearResult clearLogFiles(const fs::path& dir) {
  LogClearResult result;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return result;
  std::vector<fs::path> matches;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kindEc;
    if (isDailyLogFileName(name) && !fs::is_directory(it->symlink_status(kindEc))) matches.push_back(it->path());
  }
  std::sort(matches.begin(), matches.end());
  for (const fs::path& file : matches) {
    std::error_code sizeEc;
    const auto size = fs::file_size(file, sizeEc);
    if (sizeEc) continue;
    result.bytes += static_cast<std::int64_t>(size);
    std::error_code removeEc;
    if (fs::remove(file, removeEc) && !removeEc) ++result.files;
  }
  return result;
}

Console::Console(ConsoleServices services, Output out)
    : s_(std::move(services)),
      // The event lines logged before a reply (a command's own among them) come before it, as they did
      // when every line was written at once.
      out_([&log = s_.log, out = std::move(out)](std::string_view text) {
        log.flush();
        out(text);
      }),
      promptFlag_([&log = s_.log](bool on) { log.setCLIActive(on); }) {}

void Console::run(LineReader& reader) {
  promptFlag_(true);
  out_(kPrompt);
  while (const auto line = reader.readLine()) {
    promptFlag_(false);
    const std::string_view entered = trimUnicodeSpace(*line);
    if (!entered.empty()) {
      try {
        std::lock_guard oneAtATime(*s_.commandLock);
        handleCommand(entered, &reader);
      } catch (const std::exception& e) {
        // A failing command must not take the console with it.
        s_.log.logf("CLI-WARN", "Command '%s' failed: %s", std::string(entered).c_str(), e.what());
      }
    }
    promptFlag_(true);
    out_(kPrompt);
  }
  // Cleared before the warning, so the event log does not redraw a prompt that nobody serves any more.
  promptFlag_(false);
  if (reader.error())
    s_.log.logf("CLI-WARN", "Input scanner terminated with error: %s", reader.error()->message().c_str());
}

void Console::handleCommand(std::string_view line, LineReader* reader) {
  const ConsoleLine input(line);
  const std::string& norm = input.normalised();

  if (const auto p = banPrefix(norm)) {
    out_(protection::banCommandText(s_.protection, input.after(p->words).words));
    return;
  }
  if (const auto p = unblockPrefix(norm)) {
    out_(protection::unblockCommandText(s_.protection, s_.clock, s_.log, input.after(p->words)));
    return;
  }
  if (isConfigCommand(norm)) {
    out_(handleConfigCommand(s_.config, s_.log, input.words()));
    return;
  }

  std::optional<Action> action = lookupCommand(norm);
  if (action == Action::Upgrade && !s_.upgrade) action.reset();
  if (!action) {
    out_(sformat("\n[INFO] Unknown command: '%s'. Type 'help' or 'commands' for available commands.\n\n",
                 std::string(line).c_str()));
    return;
  }
  switch (*action) {
    case Action::Help:
      out_(helpText());
      break;
    case Action::Exit:
      out_("\n[STOP] Shutting down server...\n");
      if (s_.requestShutdown) s_.requestShutdown();
      break;
    case Action::Transfers:
      displayActiveTransfers();
      break;
    case Action::Storage:
      printStorageStatus();
      break;
    case Action::Blocked:
      out_(protection::displayBlockedIPs(s_.protection, s_.clock));
      break;
    case Action::UnblockAll:
      out_(protection::unblockAllCommandText(s_.protection, s_.clock, s_.log));
      break;
    case Action::Clear:
      out_(kClearScreen);
      break;
    case Action::Cleanup:
      manualCleanup();
      break;
    case Action::DeleteAll:
      deleteAllDialogue(reader);
      break;
    case Action::LogsClear:
      clearLogs();
      break;
    case Action::Update:
      update::runUpdateCommand(s_.updateSettings, out_);
      break;
    case Action::Upgrade:
      s_.upgrade(out_);
      break;
  }
}

void Console::displayActiveTransfers() {
  // One consistent state of the table, written only once its lock is released: a console client that reads
  // slowly must not hold up uploads and downloads.
  const auto table = s_.db.listAll();
  if (!table) {
    out_(sformat("\n[ERROR] The transfers cannot be listed: %s\n\n", table.error().message().c_str()));
    return;
  }
  out_(transfersView(*table, s_.clock.wallNow(), inProgress()));
}

InProgressFigures Console::inProgress() const {
  InProgressFigures f;
  if (!s_.resumable) return f;
  if (const auto uploads = s_.resumable->listAll()) {
    for (const transfer::ResumableUpload& u : *uploads) {
      ++f.uploads;
      f.received += static_cast<std::int64_t>(u.offset);
      f.expected += static_cast<std::int64_t>(u.length);
    }
  }
  return f;
}

void Console::printStorageStatus() {
  StorageFigures f{s_.paths.uploads.string(),
                   s_.probe.getDiskUsage(s_.paths.uploads),
                   storage::getUploadDirUsage(s_.paths.uploads),
                   readMemoryFigures(),
                   0,
                   0};
  // A store that cannot be reached shows no entries; the other figures still help.
  if (const auto table = s_.db.listAll()) {
    f.dbEntries = static_cast<std::int64_t>(table->size());
    for (const auto& [token, entry] : *table) f.dbBytes += entry.FileSize;
  }
  f.inProgress = inProgress();
  out_(storageView(f));
}

void Console::manualCleanup() {
  const storage::CleanupResult r = s_.cleanup.runCleanup(true);
  out_(sformat("\n[CLEANUP] Manual cleanup executed: %lld expired, %lld orphaned file(s) deleted (%s freed).\n\n",
               ll(r.expired), ll(r.orphaned), formatBytes(r.freedBytes).c_str()));
}

void Console::deleteAllDialogue(LineReader* reader) {
  out_("Are you sure you want to delete all active transfers? (y/n): ");
  std::string answer;
  if (reader) {
    answer = reader->readLine().value_or("");  // end of input or a failed read refuses
  } else {
    // Byte by byte, so nothing after the answer's line is taken from standard input.
    LineReader direct = LineReader::overFd(0, 1);
    const auto words = splitUnicodeWords(direct.readLine().value_or(""));
    if (!words.empty()) answer = std::string(words.front());
  }
  answer = lowerUnicode(trimUnicodeSpace(answer));
  if (answer != "y" && answer != "yes" && answer != "j" && answer != "ja") {
    out_("\n[INFO] Deletion canceled.\n\n");
    return;
  }
  const storage::DeleteAllResult r = s_.cleanup.deleteAllTransfers();
  out_(sformat("\n[SUCCESS] All active transfers have been deleted: %lld file(s) removed (%s storage freed).\n\n",
               ll(r.files), formatBytes(r.freedBytes).c_str()));
}

void Console::clearLogs() {
  const LogClearResult r = clearLogFiles(logDirectory(s_.config.current()->Logging));
  out_(sformat("\n[SUCCESS] %lld log file(s) deleted (%s freed).\n\n", ll(r.files), formatBytes(r.bytes).c_str()));
}

void startCLI(ConsoleServices services) {
  LineReader reader = LineReader::overFd(0);
  Console(std::move(services), writeStdout).run(reader);
}

void startCLI(ConsoleServices services, std::istream& in, const Output& out) {
  LineReader reader = LineReader::overStream(in);
  Console(std::move(services), out).run(reader);
}

}  // namespace qs::console
