#include "transfer/endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/event_log.h"
#include "core/format.h"
#include "http/address.h"
#include "http/forwarded.h"
#include "http/server.h"
#include "core/unicode_text.h"
#include "protection/protection.h"
#include "storage/storage.h"
#include "transfer/multipart.h"
#include "transfer_db/stored_file.h"
#include "transfer_db/transfer_store.h"

namespace qs::transfer {
namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// The page cache gives a write folios of about the write's size. Folios above 32 KiB come from the page
// allocator's large free blocks instead of its per-CPU lists, and on virtual machines that hand free memory
// back to the host each such block costs a fault on first touch: 1 GiB written in 512 KiB writes cost two to
// three times the system time of the same bytes written in 32 KiB ones. The extra system calls cost far less.
constexpr std::size_t kFileWriteBytes = 32 * 1024;

std::string errnoText(int e) { return std::strerror(e); }

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

void syncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The payload as it arrives, in a file whose name never starts with "transfer_", so that the orphan rule
// cannot take an upload that is still being received. Removed unless it is kept.
class IncomingFile {
 public:
  ~IncomingFile() { discard(); }

  std::optional<std::string> open(const fs::path& uploads, const RandomBytes& random, const std::string& nodeId) {
    std::uint8_t id[8];
    random(id);
    name_ = std::string(kIncomingPrefix);
    if (!nodeId.empty()) name_ += nodeId + "_";
    name_ += hex(id) + ".part";
    path_ = uploads / name_;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const int e = errno;
      path_.clear();
      return "open " + (uploads / name_).lexically_normal().string() + ": " + errnoText(e);
    }
    return std::nullopt;
  }

  // The parser hands data on in pieces as small as a few bytes; they are gathered into whole file writes, and
  // whole writes within a piece go to the file straight from it. Every write ends at a multiple of the write
  // size unless it is the last, or the upload gave its gathered bytes back while its sender stood still.
  std::optional<std::string> write(std::span<const char> data) {
    if (data.empty()) return std::nullopt;
    bytes_ += static_cast<std::int64_t>(data.size());
    if (used_ > 0) {
      const std::size_t take = std::min(data.size(), toBoundary() - used_);
      std::memcpy(pending_.data() + used_, data.data(), take);
      used_ += take;
      data = data.subspan(take);
      if (used_ < toBoundary()) return std::nullopt;
      if (auto err = flush()) return err;
    }
    const std::size_t head = std::min(data.size(), toBoundary());
    const std::size_t whole =
        head == toBoundary() ? head + (data.size() - head) / kFileWriteBytes * kFileWriteBytes : 0;
    if (whole > 0) {
      if (auto err = writeOut(data.first(whole))) return err;
    }
    used_ = data.size() - whole;
    if (used_ > 0) {
      if (pending_.empty()) pending_.resize(kFileWriteBytes);  // on the first tail, not when the upload begins
      std::memcpy(pending_.data(), data.data() + whole, used_);
    }
    return std::nullopt;
  }

  // The sender stands still: the gathered bytes go to the file now, and their buffer goes back, so that a
  // waiting upload holds little more than its file.
  std::optional<std::string> release() {
    if (fd_ < 0) return std::nullopt;
    auto err = flush();
    std::vector<char>().swap(pending_);
    return err;
  }

  // Flushes the bytes to stable storage and closes the file; the payload must survive a power cut once
  // the upload has been acknowledged.
  std::optional<std::string> finish() {
    if (auto err = flush()) return err;
    if (::fsync(fd_) != 0) return "sync " + path_.lexically_normal().string() + ": " + errnoText(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return "close " + path_.lexically_normal().string() + ": " + errnoText(errno);
    return std::nullopt;
  }

  // Moves the payload to its stored name; from then on it is no longer removed by this object.
  std::optional<std::string> moveTo(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return "rename " + target.lexically_normal().string() + ": " + errnoText(errno);
    path_.clear();
    return std::nullopt;
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
      path_.clear();
    }
  }

  std::optional<std::string> flush() {
    auto err = writeOut(std::span<const char>(pending_.data(), used_));
    used_ = 0;
    return err;
  }

  std::optional<std::string> writeOut(std::span<const char> data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), std::min(data.size(), toBoundary()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "write " + path_.lexically_normal().string() + ": " + errnoText(errno);
      data = data.subspan(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    // Start writing the received bytes back to the disk while more arrive, so the fsync before the answer
    // finds little left to do. Only a hint: the fsync still decides, and reports any failure.
    if (written_ - writebackFrom_ >= kWritebackStep) {
      ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(written_ - writebackFrom_),
                        SYNC_FILE_RANGE_WRITE);
      writebackFrom_ = written_;
    }
    return std::nullopt;
  }

  std::int64_t bytes() const { return bytes_; }

 private:
  // The size of a write from the file's end up to the next multiple of the write size.
  std::size_t toBoundary() const { return kFileWriteBytes - static_cast<std::size_t>(written_ % kFileWriteBytes); }

  std::string name_;
  fs::path path_;
  int fd_ = -1;
  std::int64_t bytes_ = 0;
  std::vector<char> pending_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t writebackFrom_ = 0;
  // Small enough that the writeback keeps close behind the bytes as they arrive: when many uploads end
  // together, each closing fsync then waits for at most this much of its own file (measured with 16 uploads
  // of 64 MiB at once: a closing fsync took 3-4 ms at a 2 MiB step, 11-12 ms at 8 MiB).
  static constexpr std::uint64_t kWritebackStep = 2 << 20;
};

// "transfer_", 12 random hex digits, "_", the wall clock in nanoseconds, ".enc": nothing from the request.
std::string storedNameFrom(const RandomBytes& random, std::chrono::system_clock::time_point now) {
  std::uint8_t id[6];
  random(id);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return "transfer_" + hex(id) + "_" + std::to_string(nanos) + ".enc";
}

http::Response plainText() {
  http::Response head;
  head.set("Content-Type", "text/plain; charset=utf-8");
  return head;
}

}  // namespace

std::string TransferEndpoints::makeStoredName() const { return storedNameFrom(s_.random, s_.clock.wallNow()); }

awaitable<void> TransferEndpoints::uploadHandler(http::Exchange& ex) {
  const auto& req = ex.request();
  const auto start = s_.clock.monotonicNow();
  const std::string ip = getClientIP(req, s_.trustedProxies);

  if (req.method == "GET" || req.method == "HEAD") {
    co_await ex.respond(plainText(), "quillSparrow Server Ready (OK)");
    co_return;
  }
  if (req.method != "POST") {
    s_.log.logf("UPLOAD-ERR", "Invalid method %s from %s (only POST accepted)", req.method.c_str(), ip.c_str());
    co_await ex.respond(http::textError(405, "Method not allowed. Only POST is accepted."));
    co_return;
  }
  if (const auto decision = s_.protection.rateLimiter.checkRateLimit(ip); !decision.allowed) {
    s_.log.logf("RATE-LIMIT", "Upload from %s rejected: %s", ip.c_str(), decision.message.c_str());
    co_await ex.respond(http::textError(429, decision.message));
    co_return;
  }
  s_.log.logf("UPLOAD", "New request from %s", ip.c_str());
  ex.limitBody(s_.maxBodyBytes);

  // Takes its text by value: temporaries inside a co_await expression are not safe with every compiler.
  auto badRequest = [&](std::string why) -> awaitable<void> {
    s_.log.logf("UPLOAD-ERR", "Error parsing multipart form: %s", why.c_str());
    ex.closeAfterResponse();
    co_await ex.respond(http::textError(400, "Error processing request."));
  };

  const std::string* contentType = req.header("Content-Type");
  const auto boundary = boundaryFromContentType(contentType ? *contentType : std::string());
  if (!boundary) {
    std::string why = boundary.error().message();
    co_await badRequest(std::move(why));
    co_return;
  }

  // The form: myFile streams to disk; other file parts are dropped; plain fields stay in memory within the
  // form's budget. The refusals that follow the form in the answer order are all known once myFile begins with
  // the token already fixed (by the query, or by fields before the payload): they are answered then, so that a
  // client is not left to send a body that would only be dropped. Otherwise a refusal found while the body
  // arrives is only noted: the rest of the body is read and dropped, and the answer follows the fixed order
  // once the whole request is known.
  IncomingFile incoming;
  std::map<std::string, std::vector<std::string>> values;
  std::uint64_t valueBytes = 0;
  enum class Target { File, Value, Discard } target = Target::Discard;
  std::string valueName;
  bool sawFile = false;
  std::string storedName;
  fs::path targetPath;
  std::optional<std::uint64_t> lowSpace;   // the available bytes, when below the floor as myFile began
  std::optional<std::string> createError;  // the payload's file could not be created
  std::optional<std::string> writeError;   // writing the payload failed

  // The token: the trimmed `token`, else the trimmed `passphrase`; a query parameter wins over the form's
  // fields of its name, of which the first counts. Empty when neither gives one. Before the body has ended,
  // nothing as long as a field still to come could decide it.
  auto formToken = [&](bool bodyEnded) -> std::optional<std::string> {
    auto field = [&](const std::string& name) -> std::optional<std::string> {
      if (auto q = req.queryParam(name)) return q;
      const auto it = values.find(name);
      if (it != values.end() && !it->second.empty()) return it->second.front();
      if (bodyEnded) return std::string();
      return std::nullopt;
    };
    const auto token = field("token");
    if (!token) return std::nullopt;
    if (const std::string_view trimmed = trimUnicodeSpace(*token); !trimmed.empty()) return std::string(trimmed);
    const auto passphrase = field("passphrase");
    if (!passphrase) return std::nullopt;
    return std::string(trimUnicodeSpace(*passphrase));
  };
  std::optional<std::string> tokenAtPayload;  // the token as myFile began, when it was fixed by then

  MultipartParser::Sink sink;
  sink.onPartBegin = [&](const PartInfo& part) -> std::optional<std::string> {
    const bool isFile = part.filename && !part.filename->empty();
    if (isFile && part.name == "myFile" && !sawFile) {
      sawFile = true;
      tokenAtPayload = formToken(false);
      storedName = makeStoredName();
      targetPath = s_.paths.uploads / storedName;
      target = Target::Discard;
      // The floor is measured before the payload takes any of the space it is measured against.
      if (const auto usage = s_.probe.getDiskUsage(s_.paths.uploads); usage && usage->available < kUploadFloorBytes) {
        lowSpace = usage->available;
      } else if (auto err = incoming.open(s_.paths.uploads, s_.random, s_.nodeId)) {
        createError = std::move(err);
      } else {
        target = Target::File;
      }
    } else if (!isFile) {
      target = Target::Value;
      valueName = part.name;
      values[valueName].emplace_back();
    } else {
      target = Target::Discard;
    }
    return std::nullopt;
  };
  sink.onPartData = [&](std::span<const char> data) -> std::optional<std::string> {
    if (target == Target::File) {
      if (auto err = incoming.write(data)) {
        writeError = std::move(err);
        incoming.discard();
        target = Target::Discard;
      }
    } else if (target == Target::Value) {
      valueBytes += data.size();
      if (valueBytes > kFormMemoryBytes) return std::string("multipart: message too large");
      values[valueName].back().append(data.data(), data.size());
    }
    return std::nullopt;
  };
  sink.onPartEnd = [&]() -> std::optional<std::string> {
    target = Target::Discard;
    return std::nullopt;
  };

  bool bodyEnded = false;
  std::string token;
  bool conflictChecked = false;

  // Every refusal leaves neither a file nor an entry. One given before the body has ended leaves the rest
  // unread, so the connection cannot carry another request: it is closed after the answer (lingering, so
  // that the client still reads it).
  auto refuse = [&](int status, const char* message) -> awaitable<void> {
    incoming.discard();
    if (!bodyEnded) ex.closeAfterResponse();
    co_await ex.respond(http::textError(status, message));
  };
  // The store logs an outage once and its end once; each refused request on top would flood the log.
  auto unavailable = [&]() -> awaitable<void> {
    co_await refuse(503, "Service temporarily unavailable. Please try again.");
  };
  auto refuseConflict = [&](FileEntry holder) -> awaitable<void> {
    s_.log.logf("UPLOAD-WARN", "Conflict: Token %s already exists for %s (from %s)", maskToken(token).c_str(),
                holder.DiskFilename.c_str(), holder.RemoteIP.c_str());
    co_await refuse(409, "Upload failed. Please try again.");
  };
  auto cannotCreate = [&](std::string why) -> awaitable<void> {
    s_.log.logf("UPLOAD-ERR", "Could not create target file %s: %s", targetPath.lexically_normal().c_str(),
                why.c_str());
    co_await refuse(500, "Server error saving file.");
  };

  // The refusals after the form, in their order: 400 (token), 409, 400 (no payload), 507, 500. True when one
  // was answered. The conflict check runs once per request.
  auto refuseAfterForm = [&]() -> awaitable<bool> {
    if (token.empty()) {
      s_.log.logf("UPLOAD-ERR", "Request from %s rejected: No token provided", ip.c_str());
      co_await refuse(400, "No token provided.");
      co_return true;
    }
    if (!isValidToken(token)) {
      s_.log.logf("UPLOAD-ERR", "Request from %s rejected: Invalid token", ip.c_str());
      co_await refuse(400, "Invalid token.");
      co_return true;
    }
    if (!conflictChecked) {
      conflictChecked = true;
      std::optional<Result<ConflictCheck>> check;
      std::function<void()> checkConflict = [&] { check.emplace(s_.db.checkConflict(token, s_.clock.wallNow())); };
      co_await storeCall(std::move(checkConflict));
      if (!*check) {
        co_await unavailable();
        co_return true;
      }
      if (const auto released = (*check)->releasedFile) {
        std::function<void()> removeReplaced = [&] { removeStoredFile(s_.paths.uploads, *released); };
        co_await blocking(std::move(removeReplaced));
      }
      if (const auto holder = (*check)->holder) {
        co_await refuseConflict(*holder);
        co_return true;
      }
    }
    if (!sawFile) {
      s_.log.log("UPLOAD-ERR", "Error reading form file 'myFile': http: no such file");
      co_await refuse(400, "Error reading uploaded file.");
      co_return true;
    }
    if (lowSpace) {
      s_.log.logf("STORAGE-CRITICAL", "Upload from %s rejected: Disk space running low! Only %s available.",
                  ip.c_str(), formatBytes(static_cast<std::int64_t>(*lowSpace)).c_str());
      co_await refuse(507, "Upload rejected: Server storage is full.");
      co_return true;
    }
    if (createError) {
      std::string why = *createError;
      co_await cannotCreate(std::move(why));
      co_return true;
    }
    if (writeError) {
      s_.log.logf("UPLOAD-ERR", "Error writing file %s: %s", storedName.c_str(), writeError->c_str());
      co_await refuse(500, "Error saving file.");
      co_return true;
    }
    co_return false;
  };

  MultipartParser parser(*boundary, std::move(sink));
  // The body comes in pieces the connection lends, each fed to the parser before the next read; while the sender
  // stands still, the upload keeps only the parser's state and its file.
  ex.onBodyWait([&] {
    if (target != Target::File) return;
    if (auto err = incoming.release()) {
      writeError = std::move(err);
      incoming.discard();
      target = Target::Discard;
    }
  });
  std::optional<std::string> parseError;
  std::error_code bodyError;
  bool decided = false;  // the refusals after the form were weighed as myFile began
  for (;;) {
    const http::BodyPiece piece = co_await ex.readBodyPiece();
    if (!piece.bytes.empty()) {
      if (auto err = parser.feed(piece.bytes)) {
        parseError = err;
        break;
      }
    }
    if (piece.error) {
      bodyError = piece.error;
      break;
    }
    if (piece.bytes.empty()) {
      parseError = parser.finish();
      break;
    }
    // Once the closing boundary is in, the rest is read to its end and the answer waits for it as usual. With
    // the token fixed as the payload began, a failed write is as final as the refusals weighed then.
    if (tokenAtPayload && !parser.complete() && (!decided || writeError)) {
      if (!decided) token = *tokenAtPayload;
      decided = true;
      if (co_await refuseAfterForm()) co_return;
    }
  }
  ex.onBodyWait(nullptr);
  bodyEnded = true;

  // The answer order once the body is in: 413 (crossed while reading), 400 (form), then the refusals after the
  // form.
  if (bodyError == http::BodyErrc::TooLarge) {
    incoming.discard();
    s_.log.logf("UPLOAD-ERR", "Upload from %s rejected: File exceeds the 32 GB limit", ip.c_str());
    ex.closeAfterResponse();
    co_await ex.respond(http::textError(413, "Upload rejected: File exceeds the 32 GB limit."));
    co_return;
  }
  if (parseError || bodyError) {
    incoming.discard();
    std::string why = parseError ? *parseError : bodyError.message();
    co_await badRequest(std::move(why));
    co_return;
  }
  if (!decided) token = *formToken(true);
  if (co_await refuseAfterForm()) co_return;

  // Flush, rename and record away from the connection threads: a slow disk must not stall other clients.
  std::optional<std::string> finishError, moveError;
  std::function<void()> finalizePayload = [&] {
    finishError = incoming.finish();
    if (finishError) return;
    moveError = incoming.moveTo(targetPath);
    if (!moveError) syncDirectory(s_.paths.uploads);
  };
  co_await blocking(std::move(finalizePayload));
  if (finishError) {
    incoming.discard();
    s_.log.logf("UPLOAD-ERR", "Error writing file %s: %s", storedName.c_str(), finishError->c_str());
    co_await ex.respond(http::textError(500, "Error saving file."));
    co_return;
  }
  if (moveError) {
    std::string why = *moveError;
    co_await cannotCreate(std::move(why));
    co_return;
  }

  const auto elapsed = s_.clock.monotonicNow() - start;
  std::optional<Result<RecordOutcome>> recorded;
  std::function<void()> recordTransfer = [&] {
    recorded.emplace(s_.db.record(token, FileEntry{storedName, s_.clock.wallNow(), incoming.bytes(), ip}));
    // A payload that no entry names is never acknowledged, and never left for the orphan rule to find. One
    // that an entry may name stays: the orphan rule takes it if no entry does.
    const bool undetermined = *recorded && (*recorded)->undetermined;
    if (!undetermined && (!*recorded || !(*recorded)->recorded)) removeStoredFile(s_.paths.uploads, storedName);
    if (*recorded && (*recorded)->releasedFile) removeStoredFile(s_.paths.uploads, *(*recorded)->releasedFile);
    s_.monitor.checkDiskStorage(false);
  };
  co_await blocking(std::move(recordTransfer));
  if (*recorded && (*recorded)->undetermined)
    s_.log.logf("UPLOAD-ERR",
                "Upload %s (token %s) left unconfirmed: the database connection broke while it was recorded",
                storedName.c_str(), maskToken(token).c_str());
  if (!*recorded || (*recorded)->undetermined) {
    co_await unavailable();
    co_return;
  }
  if (const auto& why = (*recorded)->notSaved) {
    s_.log.logf("UPLOAD-ERR", "Could not record %s (Token: %s): %s", storedName.c_str(), maskToken(token).c_str(),
                why->message().c_str());
    co_await ex.respond(http::textError(500, "Server error saving file."));
    co_return;
  }
  if (!(*recorded)->recorded) {
    // Named first: a temporary inside the co_await expression is not safe with every compiler.
    FileEntry holder = (*recorded)->holder.value_or(FileEntry{});
    co_await refuseConflict(std::move(holder));
    co_return;
  }
  s_.log.logf("UPLOAD", "SUCCESS: %s saved (%s in %s, Token: %s) from %s", storedName.c_str(),
              formatBytes(incoming.bytes()).c_str(), elapsedString(elapsed).c_str(), maskToken(token).c_str(),
              ip.c_str());
  co_await ex.respond(plainText(), "Upload successful!\n");
}

}  // namespace qs::transfer
