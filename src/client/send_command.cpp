/*
 * Sends a file as an encrypted payload and returns the link that opens it. The plaintext is an
 * encoded header followed by the file's bytes; PayloadWriter pulls it through a callback,
 * ReadAhead runs that on its own thread, and TusUpload sends the result. With a state directory,
 * the secret, salt and upload address are saved once the upload is created, before any of the
 * payload is sent, so that a later run can produce the same payload and go on from the server's
 * offset. The state file is removed when the send succeeds or the upload is gone.
 */
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "client/client_errors.h"
#include "client/commands.h"
#include "client/http_session.h"
#include "client/pipeline.h"
#include "client/progress.h"
#include "client/ranged_download.h"
#include "client/send_state.h"
#include "client/tus_upload.h"
#include "ece/encryptor.h"
#include "ece/file_header.h"
#include "ece/keys.h"
#include "ece/link.h"

namespace qs::client {

namespace fs = std::filesystem;

namespace {

// The media type a receiver's browser needs to open the file, by its extension; the rest is opaque bytes.
std::string mediaType(const fs::path& file) {
  // Only the last extension counts, in any case: "PHOTO.JPG" gives image/jpeg and "a.tar.gz" gives
  // application/gzip.
  std::string ext = file.extension().string();
  // The parameter is an unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> known[] = {
      {".txt", "text/plain"},       {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},         {".csv", "text/csv"},          {".json", "application/json"},
      {".pdf", "application/pdf"},  {".zip", "application/zip"},   {".gz", "application/gzip"},
      {".tar", "application/x-tar"}, {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".svg", "image/svg+xml"},    {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},
      {".webm", "video/webm"},      {".odt", "application/vnd.oasis.opendocument.text"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}};
  for (const auto& [e, type] : known)
    if (ext == e) return type;
  return "application/octet-stream";
}

Result<void> randomFill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return errorWith(ClientErrc::LocalFile, "no random bytes from the system");
  return {};
}

// Owns a descriptor and closes it on every return of sendFile. It accepts the -1 of a failed open,
// and it cannot be copied, so that the descriptor is closed once.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> serverBase(std::string_view url) {
  std::string base(url);
  const std::string_view scheme = base.starts_with("https://") ? "https://" : "http://";
  if (!base.starts_with(scheme) || base.size() == scheme.size() || base[scheme.size()] == '/' ||
      base.find_first_of("?#") != std::string::npos)
    return errorWith(ClientErrc::Usage, "--server wants an http:// or https:// address, not \"" + base + "\"");
  if (base.back() != '/') base.push_back('/');
  return base;
}

Result<std::string> sendFile(const SendOptions& options) {
  const std::string path = options.file.string();
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return errorWith(ClientErrc::LocalFile, path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return errorWith(ClientErrc::LocalFile, path + ": " + errnoText(errno));
  // The payload's length is fixed in advance from the file's size, and its bytes are read at
  // arbitrary offsets; a pipe or device offers neither.
  if (!S_ISREG(st.st_mode)) return errorWith(ClientErrc::LocalFile, path + ": not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  std::error_code ec;
  // The absolute path is part of the state file's key, so a send resumes even when the file is
  // named from another working directory.
  const std::string absolute = fs::absolute(options.file, ec).lexically_normal().string();

  HttpSession http(HttpOptions{options.common.caBundle, options.common.stop, options.common.limitRate});
  TusUpload tus(http, options.common.retry, options.common.stop);
  const std::optional<fs::path> stateFile =
      options.stateDir ? std::optional(stateFileFor(*options.stateDir, options.server, absolute)) : std::nullopt;

  // An earlier send of the same, unchanged file resumes where the server's offset says.
  SendState state;
  // Stays empty unless an earlier upload can be continued; the code below takes that as the sign
  // to start a new one.
  std::optional<std::uint64_t> offset;
  if (stateFile) {
    if (auto earlier = loadSendState(*stateFile)) {
      if (earlier->size == size && earlier->mtimeNs == mtimeNs && earlier->server == options.server &&
          earlier->path == absolute) {
        auto at = tus.offset(earlier->uploadUrl);
        // An error leaves the state file in place, so that a later run can still resume. An empty
        // offset instead leads to the file's removal and a new upload.
        if (!at) return at.error();
        if (*at) {
          state = *earlier;
          offset = *at;
          std::fprintf(stderr, "Resuming the earlier send of %s at byte %llu\n", path.c_str(),
                       static_cast<unsigned long long>(*offset));
        }
      } else {
        tus.terminate(earlier->uploadUrl);  // the file changed: what was sent of it is of no use
      }
      if (!offset) removeSendState(*stateFile);
    }
  }
  if (!offset) {
    state = SendState{options.server, absolute, size, mtimeNs, {}, {}, {}, mediaType(options.file), {}};
    state.name = options.file.filename().string();
    // Only a new send draws a secret and a salt. A resumed one must keep the saved pair, as the
    // bytes already at the server were sealed with it.
    if (auto r = randomFill(state.secret); !r) return r.error();
    if (auto r = randomFill(state.salt); !r) return r.error();
  }
  // Name and type come from the state, so that a resumed send encodes the same header and the
  // file's bytes keep their place in the payload.
  auto header = ece::encodeFileHeader({state.name, size, state.type});
  if (!header) return header.error();
  const std::uint64_t headerSize = header->size();
  auto token = ece::transferToken(state.secret);
  if (!token) return token.error();

  auto payload = ece::PayloadWriter::make(
      state.secret, state.salt, headerSize + size, [&](std::uint64_t at, std::span<std::uint8_t> into) -> Result<void> {
        // at counts from the start of the header. With a header of 40 bytes, a request for 100
        // bytes at 30 takes 10 from the header and 90 from the file, beginning at file offset 40 -
        // 40 = 0.
        while (!into.empty() && at < headerSize) {
          into[0] = (*header)[at++];
          into = into.subspan(1);
        }
        while (!into.empty()) {
          const ssize_t n = ::pread(file.fd(), into.data(), into.size(), static_cast<off_t>(at - headerSize));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return errorWith(ClientErrc::LocalFile, path + ": " + errnoText(errno));
          // The length was settled by fstat, so an end of file while bytes are still wanted means
          // that the file has shrunk since.
          if (n == 0) return errorWith(ClientErrc::LocalFile, path + ": the file became shorter while it was sent");
          into = into.subspan(static_cast<std::size_t>(n));
          at += static_cast<std::uint64_t>(n);
        }
        return {};
      });
  if (!payload) return payload.error();

  if (!offset) {
    auto url = tus.create(options.server, payload->length(), *token);
    if (!url) return url.error();
    state.uploadUrl = *url;
    offset = 0;
    // Saved before the first byte goes out, so that an interruption during the send finds the
    // address on disk. A failure to save costs only the chance to resume and does not stop the
    // send.
    if (stateFile) {
      if (auto r = saveSendState(*stateFile, state); !r)
        std::fprintf(stderr, "quillsparrow: %s (this send cannot resume after a restart)\n", r.error().message().c_str());
    }
  }

  Progress progress("Sending", options.common.progress);
  // Read before ReadAhead is built; from then on payload is used only through its source callback.
  const std::uint64_t length = payload->length();
  // The payload is sealed on a thread of its own, ahead of what libcurl sends.
  ReadAhead ahead(
      [&](std::uint64_t at, std::span<std::uint8_t> into) {
        // The source is told the offset each time, since a resumed send begins in the middle of
        // the payload.
        payload->seek(at);
        return payload->read(into);
      },
      length);
  auto sent = tus.send(state.uploadUrl, ahead, *offset, options.chunk,
                       [&](std::uint64_t at) { progress.update(at, length); });
  progress.finish();
  if (!sent && sent.error().code == make_error_code(ClientErrc::UploadGone)) {
    // The last append may have completed with its answer lost: then the transfer is there under the token.
    RangedDownload probe(http, options.common.retry, options.common.stop);
    // A preview that succeeds shows that the server has the payload under this token, so the send
    // counts as done.
    if (probe.preview(options.server, *token)) sent = Result<void>{};
  }
  if (!sent) {
    // Other errors keep the state file, and the next run asks the server where to go on.
    if (stateFile && sent.error().code == make_error_code(ClientErrc::UploadGone)) removeSendState(*stateFile);
    return sent.error();
  }
  if (stateFile) removeSendState(*stateFile);
  return ece::formatLink(options.server, state.secret);
}

}  // namespace qs::client
