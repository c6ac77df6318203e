#include "transfer_db/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/format.h"

namespace qs::transfer {
namespace {

constexpr std::string_view kPayloadPrefix = "transfer_";

std::string describe(const char* op, const std::filesystem::path& uploads, std::string_view name, int err) {
  return std::string(op) + " " + escapeControl((uploads / std::string(name)).lexically_normal().string()) + ": " +
         std::error_code(err, std::generic_category()).message();
}

Error fromErrno(const char* op, const std::filesystem::path& uploads, std::string_view name, int err) {
  const auto code = (err == ENOENT || err == ENOTDIR) ? StoredFileErrc::Missing
                    : err == ELOOP                    ? StoredFileErrc::NotRegular
                                                      : StoredFileErrc::Failed;
  return {code, describe(op, uploads, name, err)};
}

Error badName(std::string_view name) {
  return {StoredFileErrc::BadName, "\"" + escapeControl(name) + "\" is not a payload name of the upload directory"};
}

Error notRegular(const std::filesystem::path& uploads, std::string_view name, mode_t mode) {
  const char* kind = S_ISLNK(mode) ? "a symbolic link" : S_ISDIR(mode) ? "a directory" : "not a regular file";
  return {StoredFileErrc::NotRegular,
          escapeControl((uploads / std::string(name)).lexically_normal().string()) + " is " + kind};
}

// The upload directory itself, for lookups relative to it.
struct DirHandle {
  int fd;
  explicit DirHandle(const std::filesystem::path& dir) : fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirHandle() {
    if (fd >= 0) ::close(fd);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
};

// lstat of name relative to the directory; the errno on failure.
int statAt(const std::filesystem::path& uploads, std::string_view name, struct stat& st) {
  const DirHandle dir(uploads);
  if (dir.fd < 0) return errno;
  const std::string n(name);
  return ::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace

const char* errorCategoryName(StoredFileErrc) { return "stored_file"; }

std::string_view errorMessage(StoredFileErrc e) {
  switch (e) {
    case StoredFileErrc::BadName: return "not a payload name of the upload directory";
    case StoredFileErrc::Missing: return "the payload file is missing";
    case StoredFileErrc::NotRegular: return "not a regular file";
    case StoredFileErrc::InfoFailed: return "the payload file's metadata could not be read";
    case StoredFileErrc::Failed: break;
  }
  return "the payload file could not be used";
}

bool isStoredName(std::string_view name) {
  return name.size() > kPayloadPrefix.size() && name.starts_with(kPayloadPrefix) &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<OpenedFile> openStoredFile(const std::filesystem::path& uploads, std::string_view name,
                                  const FileOpener& opener) {
  if (!isStoredName(name)) return badName(name);
  const DirHandle dir(uploads);
  if (dir.fd < 0) return fromErrno("open", uploads, name, errno);
  const std::string n(name);
  // O_NONBLOCK: opening a FIFO put in the payload's place must not hang the thread.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = opener ? opener(dir.fd, n.c_str(), flags) : ::openat(dir.fd, n.c_str(), flags);
  if (fd < 0) return fromErrno("open", uploads, name, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{StoredFileErrc::InfoFailed, describe("stat", uploads, name, err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular(uploads, name, st.st_mode);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenedFile{fd, static_cast<std::int64_t>(st.st_size)};
}

Result<void> checkStoredFile(const std::filesystem::path& uploads, std::string_view name) {
  if (!isStoredName(name)) return badName(name);
  struct stat st {};
  if (const int err = statAt(uploads, name, st)) {
    if (err == ENOENT || err == ENOTDIR) return {};
    return fromErrno("stat", uploads, name, err);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(uploads, name, st.st_mode);
  return {};
}

std::optional<std::int64_t> storedFileSize(const std::filesystem::path& uploads, std::string_view name) {
  struct stat st {};
  if (!isStoredName(name) || statAt(uploads, name, st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

Result<void> removeStoredFile(const std::filesystem::path& uploads, std::string_view name) {
  if (!isStoredName(name)) return badName(name);
  const DirHandle dir(uploads);
  if (dir.fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {};
    return fromErrno("open", uploads, name, err);
  }
  const std::string n(name);
  struct stat st {};
  if (::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {};
    return fromErrno("stat", uploads, name, err);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(uploads, name, st.st_mode);
  if (::unlinkat(dir.fd, n.c_str(), 0) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return fromErrno("remove", uploads, name, err);
  }
  return {};
}

}  // namespace qs::transfer
