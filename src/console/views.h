#pragma once
// The console's screens as text: help, screen clearing, stored transfers, storage and memory. Each is built
// whole and printed in one write, so event lines of other tasks can only fall between screens' writes.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "storage/storage.h"
#include "transfer_db/transfer_store.h"

namespace qs::console {

// The fixed help screen (53 lines).
std::string helpText();

// Cursor home and erase display. Only the control sequence: every terminal this server runs in understands it.
inline constexpr const char* kClearScreen = "\x1b[H\x1b[2J";

// Resumable uploads still arriving, as one line of the transfers and storage screens.
struct InProgressFigures {
  std::int64_t uploads = 0;
  std::int64_t received = 0;  // bytes on record
  std::int64_t expected = 0;  // their announced lengths
};

// The stored transfers, newest first, with their age and remaining lifetime measured from now; a line for the
// uploads in progress when there are any.
std::string transfersView(const transfer::TransferTable& table, std::chrono::system_clock::time_point now,
                          const InProgressFigures& inProgress = {});

struct MemoryFigures {
  std::int64_t heapInUse = 0;       // bytes handed out by the allocator and not yet freed
  std::int64_t obtainedFromOS = 0;  // bytes the allocator holds from the operating system
  std::int64_t gcCycles = 0;        // no collector runs in this server: always 0
};
// glibc's allocator statistics (mallinfo2); /proc/self/status when the allocator is not glibc's.
MemoryFigures readMemoryFigures();

struct StorageFigures {
  std::string uploadDirText;  // the upload directory as shown
  Result<storage::DiskUsage> disk;
  Result<storage::DirUsage> directory;
  MemoryFigures memory;
  std::int64_t dbEntries = 0;
  std::int64_t dbBytes = 0;
  InProgressFigures inProgress = {};  // a line of its own when there are any
};
std::string storageView(const StorageFigures& figures);

}  // namespace qs::console
