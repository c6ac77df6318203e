#pragma once
// The one way a stored name from the transfer table becomes a file: only a bare payload name of our own
// form, looked up directly in the upload directory without following a link, and only a regular file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"
#include "core/result.h"

namespace qs::transfer {

// "transfer_" and more, without "/" or NUL: a name that can only mean a file directly in the directory.
bool isStoredName(std::string_view name);

// How a stored name fails to become a file; the error's detail names the operation, the path and the reason.
enum class StoredFileErrc {
  BadName = 1,    // the name breaks the rule above
  Missing,        // ENOENT or ENOTDIR: the file has vanished
  NotRegular,     // a link, a directory or anything else but a regular file
  InfoFailed,     // opened, but its metadata could not be read
  Failed,         // any other failure (descriptors exhausted, I/O error, permissions)
};

}  // namespace qs::transfer

QS_ERROR_CODE_ENUM(qs::transfer, StoredFileErrc);

namespace qs::transfer {

// openat(2) as the opener sees it: the descriptor, or -1 with errno set. Tests inject failures here.
using FileOpener = std::function<int(int dirFd, const char* name, int flags)>;

// The regular file under name in uploads, open for reading; the caller owns the descriptor.
struct OpenedFile {
  int fd = -1;
  std::int64_t size = 0;
};
Result<OpenedFile> openStoredFile(const std::filesystem::path& uploads, std::string_view name,
                                  const FileOpener& opener = {});

// What the name holds without following a link: success when it is a regular file or missing (a missing
// file is an ordinary dead entry), else why the entry must not be used.
Result<void> checkStoredFile(const std::filesystem::path& uploads, std::string_view name);

// The size of the regular file under name, if there is one.
std::optional<std::int64_t> storedFileSize(const std::filesystem::path& uploads, std::string_view name);

// Removes the regular file under name; a missing file is no error; a link or directory is left alone.
Result<void> removeStoredFile(const std::filesystem::path& uploads, std::string_view name);

}  // namespace qs::transfer
