#pragma once
// Creating the server's directories and replacing its small files so that an operator's choices survive:
// directories that exist and files' permission bits are left as they are, a symbolic link stays a link,
// and what the server creates gets exactly the bits it asks for, whatever the process's umask.
#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace qs {

// Creates dir and its missing parents, each new one with exactly mode; existing ones are not touched.
// Fails when a component is not a directory or cannot be created.
std::error_code createDirectories(const std::filesystem::path& dir, mode_t mode);

// Where writes to path land: path itself, or the file its chain of symbolic links ends at (that file need
// not exist yet).
std::filesystem::path writeTarget(const std::filesystem::path& path);

// Replaces the content of path atomically: the text is written and flushed to "<target>.tmp" beside the
// file that path resolves to, then renamed over it. An existing file keeps its permission bits; a new one
// gets exactly newFileMode. On failure the old content is untouched and no temporary file is left.
std::error_code replaceFileContent(const std::filesystem::path& path, std::string_view content, mode_t newFileMode);

}  // namespace qs
