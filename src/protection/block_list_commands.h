#pragma once
// The operator's tools over the protection tables: the view of refused addresses, the manual ban and the
// lifts. Each takes the protection locks one at a time (bans, then rate limits, then connection counts) and
// never two at once, so a ban made between two steps can be missed by that call.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/console_line.h"
#include "protection/protection.h"

namespace qs::protection {

struct CommandOutcome {
  bool success = false;
  std::string message;
};

// The blocked-addresses view as console text: bans in force and upload rate-limit blocks in force, one row
// per address, sorted by address text. Expired entries are skipped, not removed.
std::string displayBlockedIPs(Protection& protection, const Clock& clock);

// The words "<IP> [minutes]": a manual ban through BanList::banIP (which logs it), 60 minutes unless the
// second word is a whole number of at least 1.
CommandOutcome handleBanCommand(Protection& protection, std::span<const std::string_view> args);

// Lifts every refusal of one address: its ban (and then its infraction history), its download-failure
// history, its rate-limit record and its connection count. Logs when something in force was lifted.
CommandOutcome unblockIP(Protection& protection, const Clock& clock, EventLog& log, std::string_view ip);

// Empties all five protection tables; returns the number of bans and rate-limit blocks that were in force.
// Logs the count.
std::int64_t unblockAllIPs(Protection& protection, const Clock& clock, EventLog& log);

// The console replies, framed as the console prints them ("\n[SUCCESS] ...\n\n" or "\n[INFO] ...\n\n").
std::string banCommandText(Protection& protection, std::span<const std::string_view> args);
// The words "all", "alle" or "alle ips" (any letter case) lift everything; any other text lifts that address.
std::string unblockCommandText(Protection& protection, const Clock& clock, EventLog& log, const CommandArgs& args);
std::string unblockAllCommandText(Protection& protection, const Clock& clock, EventLog& log);

}  // namespace qs::protection
