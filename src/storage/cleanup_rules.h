#pragma once
// The cleanup's rules as plain functions of their inputs; used by the cleanup and by its tests, not by
// other subsystems.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "protection/protection.h"

namespace qs::storage {

inline constexpr std::string_view kPayloadPrefix = "transfer_";

// A payload file of ours: the name is at least the prefix long and starts with it.
bool isPayloadName(std::string_view name);
// A partial upload the endpoint was still writing: "incoming_*.part".
bool isIncomingName(std::string_view name);

// A configured window below 1 second counts as 60 seconds; absurdly long ones are capped at 100 years so
// the arithmetic on clock readings cannot overflow.
std::chrono::seconds effectiveWindow(std::int64_t configuredSeconds);

// Drops rate-limit records whose block has ended and that list no request times.
void pruneRateTable(protection::RateTable& table, protection::SteadyTime now);
// Drops ended bans, and the infraction and failed-download times that have left their windows (a time
// exactly one window old is out); addresses left without times are dropped.
void pruneBanTables(protection::BanTables& tables, protection::SteadyTime now, std::chrono::seconds fail2banWindow,
                    std::chrono::seconds downloadWindow);

// now moved back by that many local calendar days (the time of day stays); nothing when the result
// cannot be represented.
std::optional<std::chrono::system_clock::time_point> calendarDaysBefore(std::chrono::system_clock::time_point now,
                                                                         std::int64_t days);

struct LogRetentionResult {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
// Removes the daily log files (and no other "*.log") directly in dir last modified before the cutoff of retentionDays calendar
// days; nothing when retentionDays is not above 0 or dir cannot be listed. Bytes count every old file,
// files only those actually removed.
LogRetentionResult removeOldLogs(const std::filesystem::path& dir, std::int64_t retentionDays,
                                 std::chrono::system_clock::time_point now);

}  // namespace qs::storage
