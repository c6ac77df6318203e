#include "core/file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fd_write.h"

namespace qs {
namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }


}  // namespace

std::error_code createDirectories(const fs::path& dir, mode_t mode) {
  // Walk up to the deepest existing ancestor, then create downwards, so only new directories get mode.
  std::vector<fs::path> missing;
  fs::path p = dir;
  if (!p.empty() && !p.has_filename()) p = p.parent_path();  // "logs/" names "logs"
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return lastError();
    missing.push_back(p);
    const fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno != EEXIST) return lastError();
      struct stat st {};
      // Made by someone else meanwhile: theirs, so its bits stay.
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      continue;
    }
    // mkdir's mode passed through the umask; the directory is ours, so it gets the bits asked for.
    if (::chmod(it->c_str(), mode) != 0) return lastError();
  }
  return {};
}

fs::path writeTarget(const fs::path& path) {
  fs::path p = path;
  // The kernel's own bound on a chain of links; a longer or looping chain is written as the last link seen.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

std::error_code replaceFileContent(const fs::path& path, std::string_view content, mode_t newFileMode) {
  const fs::path target = writeTarget(path);
  mode_t mode = newFileMode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  else if (errno != ENOENT) return lastError();

  fs::path tmp = target;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  std::error_code failure;
  if (!writeAll(fd, content) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) failure = lastError();
  if (::close(fd) != 0 && !failure) failure = lastError();
  if (!failure && ::rename(tmp.c_str(), target.c_str()) != 0) failure = lastError();
  if (failure) ::unlink(tmp.c_str());
  return failure;
}

}  // namespace qs
