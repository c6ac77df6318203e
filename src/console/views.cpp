#include "console/views.h"

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "core/format.h"
#include "core/unicode_text.h"

namespace qs::console {
namespace {

const std::string kDoubleRule = std::string(80, '=') + "\n";
const std::string kSingleRule = std::string(80, '-') + "\n";
constexpr auto kRetention = std::chrono::hours(24);

long long ll(std::int64_t v) { return static_cast<long long>(v); }

const char* diskStatusText(const storage::DiskUsage& usage) {
  switch (storage::classifyStorage(usage)) {
    case storage::StorageLevel::Critical:
      return "CRITICAL! DISK IS RUNNING OUT OF SPACE!";
    case storage::StorageLevel::Warning:
      return "WARNING! Free disk space is low";
    case storage::StorageLevel::Normal:
      break;
  }
  return "Normal (Plenty of free space)";
}

// A "VmXxx:   1234 kB" figure of /proc/self/status in bytes, 0 when absent.
std::int64_t procStatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key + ":")) continue;
    try {
      return std::stoll(line.substr(key.size() + 1)) * 1024;
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::string helpText() {
  std::string s = "\n" + kDoubleRule;
  s += "                           AVAILABLE SERVER COMMANDS\n";
  s += kDoubleRule;
  s += "  help / commands / ?             - Show this list of available commands\n";
  s += "    (Aliases: 'hilfe', 'befehle', 'befehlsliste')\n";
  s += "\n";
  s += "  clear / cls                     - Clear the console screen\n";
  s += "    (Aliases: 'clr', 'clear-screen', 'bildschirm leeren')\n";
  s += "\n";
  s += "  transfers / list / status       - List all active file transfers and stored files\n";
  s += "    (Aliases: 'ls', 'aktuelle transfers', 'transfers anzeigen')\n";
  s += "\n";
  s += "  storage / memory / disk         - Show disk partition, upload folder, and RAM usage\n";
  s += "    (Aliases: 'speicher', 'df', 'ram')\n";
  s += "\n";
  s += "  blocked / ips / fail2ban        - List all currently blocked IP addresses\n";
  s += "    (Aliases: 'gesperrte ips', 'sperren')\n";
  s += "\n";
  s += "  ban <IP> [minutes]              - Manually block an IP address (default: 60 min)\n";
  s += "    (Aliases: 'block <IP>', 'ip sperren <IP>', 'sperren <IP>')\n";
  s += "\n";
  s += "  unblock <IP>                    - Unblock a specific IP address\n";
  s += "    (Aliases: 'ip entsperren <IP>', 'entsperren <IP>')\n";
  s += "\n";
  s += "  unblock all                     - Unblock ALL currently blocked IP addresses\n";
  s += "    (Aliases: 'alle entsperren', 'alle ips entsperren')\n";
  s += "\n";
  s += "  cleanup / clean                 - Manually trigger cleanup for expired/orphaned files\n";
  s += "    (Aliases: 'aufräumen', 'aufraeumen')\n";
  s += "\n";
  s += "  delete / remove                 - Delete ALL active transfers (prompts confirmation)\n";
  s += "    (Aliases: 'del', 'rm', 'purge', 'delete-all', 'löschen', 'transfers löschen')\n";
  s += "\n";
  s += "  config show                     - Show active configuration (Logging, Fail2Ban, Limits)\n";
  s += "  config help                     - Show config syntax, explanation, and current settings\n";
  s += "  config set log <on|off>         - Enable or disable daily log files\n";
  s += "  config set log-days <days>      - Set log retention in days\n";
  s += "  config set fail2ban <t> <w> <b> - Set Fail2Ban threshold, window (s), and ban (min)\n";
  s += "  config set uploadlimit <m> <w> <b>   - Set Upload Limit max req, window (s), and block (min)\n";
  s += "  config set downloadlimit <m> <w> <b> - Set Download 404 Limit max attempts, window (s), block (min)\n";
  s += "  config reload                   - Reload configuration from config.json\n";
  s += "  config reset                    - Reset configuration to factory defaults\n";
  s += "\n";
  s += "  logs clear                      - Immediately delete all log files and report freed space\n";
  s += "\n";
  s += "  update                          - Check online for newer server version\n";
  s += "  upgrade                         - Automatically upgrade and restart server (compiled binary)\n";
  s += "\n";
  s += "  exit / quit / stop / q          - Gracefully shut down the server\n";
  s += "    (Aliases: 'shutdown', 'beenden')\n";
  s += kDoubleRule;
  s += "\n";
  return s;
}

namespace {
std::string inProgressLine(const InProgressFigures& f) {
  return sformat(" Uploads in progress: %lld (%s of %s received)\n", ll(f.uploads), formatBytes(f.received).c_str(),
                 formatBytes(f.expected).c_str());
}
}  // namespace

std::string transfersView(const transfer::TransferTable& table, std::chrono::system_clock::time_point now,
                          const InProgressFigures& inProgress) {
  std::string s = "\n" + kDoubleRule + "                              ACTIVE TRANSFERS\n" + kDoubleRule;
  if (table.empty()) {
    s += " [INFO] No active file transfers currently stored on the server.\n";
    if (inProgress.uploads > 0) s += inProgressLine(inProgress);
    s += kDoubleRule + "\n";
    return s;
  }
  struct DisplayItem {
    const std::string* Token;
    const transfer::FileEntry* Entry;
  };
  std::vector<DisplayItem> items;
  std::int64_t total = 0;
  for (const auto& [token, entry] : table) {
    items.push_back({&token, &entry});
    total += entry.FileSize;
  }
  // Stable, so entries uploaded at the same instant keep the table's token order.
  std::stable_sort(items.begin(), items.end(), [](const DisplayItem& a, const DisplayItem& b) {
    return a.Entry->UploadTime > b.Entry->UploadTime;
  });

  s += sformat(" Active transfers found: %zu | Total volume: %s\n", items.size(), formatBytes(total).c_str());
  s += kSingleRule;
  s += sformat(" %-4s | %-15s | %-10s | %-14s | %-16s | %s\n", "No.", "Pickup Token", "Size", "Age", "Expires In",
               "Remote IP");
  s += kSingleRule;
  int number = 0;
  for (const DisplayItem& item : items) {
    const auto age = std::chrono::duration_cast<Nanos>(now - item.Entry->UploadTime);
    const Nanos remaining = std::max(Nanos(kRetention) - age, Nanos::zero());
    // Widths count characters: a token or an address may hold any UTF-8.
    s += sformat(" %-4d | %s | %s | %s | %s | %s\n", ++number, padRight(maskToken(*item.Token), 15).c_str(),
                 padRight(formatBytes(item.Entry->FileSize), 10).c_str(), padRight(formatDuration(age), 14).c_str(),
                 padRight(formatDuration(remaining), 16).c_str(), escapeControl(item.Entry->RemoteIP).c_str());
  }
  if (inProgress.uploads > 0) s += kSingleRule + inProgressLine(inProgress);
  s += kDoubleRule + "\n";
  return s;
}

MemoryFigures readMemoryFigures() {
  MemoryFigures m;
  const struct mallinfo2 info = ::mallinfo2();
  // Large blocks are mapped separately (hblkhd); they are in use and held from the system all the same.
  m.heapInUse = static_cast<std::int64_t>(info.uordblks + info.hblkhd);
  m.obtainedFromOS = static_cast<std::int64_t>(info.arena + info.hblkhd);
  if (m.obtainedFromOS == 0) {
    // Another allocator (a sanitizer's, say) serves the process: take the kernel's view instead.
    m.heapInUse = procStatusBytes("VmRSS");
    m.obtainedFromOS = procStatusBytes("VmData");
  }
  return m;
}

std::string storageView(const StorageFigures& f) {
  std::string s = "\n" + kDoubleRule + "                          STORAGE & SYSTEM STATUS\n" + kDoubleRule;
  s += " [Disk Storage (Upload Partition)]\n";
  if (!f.disk) {
    s += sformat("   Error querying disk storage: %s\n", f.disk.error().message().c_str());
  } else {
    const storage::DiskUsage& d = *f.disk;
    s += sformat("   Upload Directory Path: %s\n", f.uploadDirText.c_str());
    s += sformat("   Total Disk Capacity:   %s\n", formatBytes(static_cast<std::int64_t>(d.total)).c_str());
    s += sformat("   Free Disk Space:       %s (%.1f%% free)\n",
                 formatBytes(static_cast<std::int64_t>(d.available)).c_str(), d.freePercent);
    s += sformat("   Used Disk Space:       %s (%.1f%% used)\n", formatBytes(static_cast<std::int64_t>(d.used)).c_str(),
                 d.usedPercent);
    s += sformat("   Status:                %s\n", diskStatusText(d));
  }
  s += "\n [quillSparrow Upload Directory]\n";
  if (!f.directory) {
    s += sformat("   Error reading upload directory: %s\n", f.directory.error().message().c_str());
  } else {
    s += sformat("   Files on Disk:         %lld file(s)\n", ll(f.directory->files));
    s += sformat("   Disk Space Used:       %s\n", formatBytes(f.directory->bytes).c_str());
  }
  s += sformat("   Active Transfers (DB): %lld entry/entries (%s registered)\n", ll(f.dbEntries),
               formatBytes(f.dbBytes).c_str());
  if (f.inProgress.uploads > 0)
    s += sformat("   Uploads in Progress:   %lld upload(s) (%s of %s received)\n", ll(f.inProgress.uploads),
                 formatBytes(f.inProgress.received).c_str(), formatBytes(f.inProgress.expected).c_str());
  s += "\n [Server Memory (RAM)]\n";
  s += sformat("   Heap in Use:           %s\n", formatBytes(f.memory.heapInUse).c_str());
  s += sformat("   Reserved by OS:        %s\n", formatBytes(f.memory.obtainedFromOS).c_str());
  s += sformat("   GC Cycles:             %lld\n", ll(f.memory.gcCycles));
  s += kDoubleRule + "\n";
  return s;
}

}  // namespace qs::console
