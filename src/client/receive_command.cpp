/*
 * Receives a shared file: it parses the link, fetches a preview to learn the name, size and type,
 * then downloads the payload into a temporary file that takes its final name only at the end.
 * Bytes go from fetch into WriteBehind, whose thread feeds the decoder, which in turn writes its
 * output to the PartialFile. As that thread uses both, the chain must be drained before the
 * decoder is replaced or finished and before the file is emptied or kept.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>

#include "client/client_errors.h"
#include "client/commands.h"
#include "client/http_session.h"
#include "client/pipeline.h"
#include "client/progress.h"
#include "client/ranged_download.h"
#include "ece/ece_errors.h"
#include "ece/keys.h"
#include "ece/link.h"
#include "ece/payload_decoder.h"

namespace qs::client {

namespace fs = std::filesystem;

namespace {

// The file being received, under a temporary name in the target directory: removed unless kept, so that a
// failure at any point leaves nothing behind.
class PartialFile {
 public:
  static Result<PartialFile> create(const fs::path& dir) {
    std::string name = (dir / ".quillsparrow-XXXXXX.part").string();
    // mkstemps replaces the X's in name itself and needs the length of the suffix after them, 5
    // for ".part". The file lies in the target's own directory, so that keep can rename or link it
    // without crossing file systems.
    const int fd = ::mkstemps(name.data(), 5);
    if (fd < 0) return errorWith(ClientErrc::LocalFile, dir.string() + ": " + errnoText(errno));
    return PartialFile(fd, name);
  }
  // The source gives up its descriptor, so that it is closed only once.
  PartialFile(PartialFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Result<void> write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errorWith(ClientErrc::LocalFile, path_ + ": " + errnoText(errno));
      // A write may take fewer bytes than offered; the loop goes on with the rest.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Truncating leaves the file offset where it was: without the seek, the next write would land
  // there and leave a gap of zeros before it.
  Result<void> empty() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
      return errorWith(ClientErrc::LocalFile, path_ + ": " + errnoText(errno));
    return {};
  }
  // Synced, given the mode a new file gets, and renamed to target (replacing it only when allowed).
  Result<void> keep(const fs::path& target, bool replace) {
    // The mask can only be read by setting it, hence the second call that puts it back. With a
    // mask of 022 the file goes from the 0600 of mkstemps to 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0 || ::fsync(fd_) != 0)
      return errorWith(ClientErrc::LocalFile, path_ + ": " + errnoText(errno));
    ::close(std::exchange(fd_, -1));
    if (replace) {
      if (::rename(path_.c_str(), target.c_str()) != 0)
        return errorWith(ClientErrc::LocalFile, target.string() + ": " + errnoText(errno));
    } else {
      // A link fails where a file of that name appeared meanwhile, where a rename would replace it.
      if (::link(path_.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) return errorWith(ClientErrc::Exists, target.string());
        return errorWith(ClientErrc::LocalFile, target.string() + ": " + errnoText(errno));
      }
      ::unlink(path_.c_str());
    }
    // The temporary name is no longer this object's to remove; an empty path tells the destructor
    // so.
    path_.clear();
    return {};
  }

 private:
  PartialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace

Result<fs::path> receiveLink(const ReceiveOptions& options, std::ostream& out) {
  auto link = ece::parseLink(options.link);
  if (!link) return link.error();
  auto token = ece::transferToken(link->secret);
  if (!token) return token.error();
  HttpSession http(HttpOptions{options.common.caBundle, options.common.stop, options.common.limitRate});
  RangedDownload download(http, options.common.retry, options.common.stop);

  auto first = download.preview(link->base, *token);
  if (!first) return first.error();
  auto header = ece::previewHeader(link->secret, *first);
  if (!header) return header.error();
  auto name = ece::localFileName(header->name);
  if (!name) return errorWith(ece::EceErrc::UnsafeName, "\"" + header->name + "\"");
  out << *name << " (" << header->size << " bytes, " << header->type << ")" << std::endl;

  const fs::path target = options.dir / *name;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link of that name counts as existing.
  if (!options.force && fs::symlink_status(target, ec).type() != fs::file_type::not_found)
    return errorWith(ClientErrc::Exists, target.string());
  // A rename cannot put a file over a directory, even with force, so this fails before the
  // download rather than after it.
  if (fs::is_directory(target, ec)) return errorWith(ClientErrc::LocalFile, target.string() + ": a directory");
  auto partial = PartialFile::create(options.dir);
  if (!partial) return partial.error();

  const ece::FileHeader expected = *header;
  auto makeDecoder = [&] {
    return std::make_unique<ece::PayloadDecoder>(
        link->secret,
        [&](const ece::FileHeader& h) -> Result<void> {
          // The target's name was chosen and announced from the preview, so the header in the full
          // payload has to be the same one.
          if (h != expected) return Error{ece::EceErrc::HeaderChanged};
          return {};
        },
        [&](std::span<const std::uint8_t> bytes) { return partial->write(bytes); });
  };
  auto decoder = makeDecoder();
  // Decryption and the file's writes run on a thread of their own, behind what libcurl receives.
  WriteBehind behind([&](std::span<const std::uint8_t> bytes) { return decoder->feed(bytes); });
  Progress progress("Receiving", options.common.progress);
  auto fetched = download.fetch(
      link->base, *token, [&](std::span<const std::uint8_t> bytes) { return behind.push(bytes); },
      [&]() -> Result<void> {
        // The thread may still be feeding the old decoder, whose output goes to the file; only
        // after the drain can both start again from nothing.
        if (auto r = behind.drain(); !r) return r;
        decoder = makeDecoder();
        return partial->empty();
      },
      [&](std::uint64_t received, std::uint64_t total) { progress.update(received, total); });
  progress.finish();
  if (!fetched) return fetched.error();
  if (auto r = behind.drain(); !r) return r.error();
  if (auto r = decoder->finish(); !r) return r.error();
  // The file gets its name only after the fetch, the drain and the decoder's finish have
  // succeeded. A return before that destroys partial, which removes the temporary file.
  if (auto r = partial->keep(target, options.force); !r) return r.error();
  return target;
}

}  // namespace qs::client
