#pragma once
// Whole-file reads and atomic replacements of the small state files kept beside the upload directory (the
// transfer table, the uploads still arriving).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "transfer_db/snapshot_files.h"

namespace qs::transfer {

// The whole file; a missing one fails with ENOENT. Errors: errno, "op path: reason".
Result<std::string> readWholeFile(const std::filesystem::path& p);

// Where an atomic replacement failed: the temporary file (nothing changed), the rename (nothing changed), or
// flushing the directory afterwards (the new text is in place but the rename may not survive a power cut).
struct AtomicWriteFailure {
  enum class Stage { Temporary, Rename, Directory } stage;
  Error error;
};

// Writes bytes to tmp, flushes it, renames it over target and flushes the directory, so that target holds the
// old or the new text after a crash, never a mixture. A temporary file that failed is removed. Blocks on the
// disk.
std::optional<AtomicWriteFailure> replaceFileAtomically(const SnapshotFiles& files, const std::filesystem::path& tmp,
                                                        const std::filesystem::path& target, std::string_view bytes);

// The same with the bytes handed over in pieces: produce calls put with each piece in order, and stops once
// put returns false (the write failed), so that a large file never has to be one string in memory.
using PieceSink = std::function<bool(std::string_view)>;
std::optional<AtomicWriteFailure> replaceFileAtomically(const SnapshotFiles& files, const std::filesystem::path& tmp,
                                                        const std::filesystem::path& target,
                                                        const std::function<void(const PieceSink& put)>& produce);

}  // namespace qs::transfer
