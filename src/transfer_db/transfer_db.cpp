#include "transfer_db/transfer_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/event_log.h"
#include "core/fd_write.h"
#include "core/format.h"
#include "core/json_text.h"
#include "transfer_db/stored_file.h"

namespace qs::transfer {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string errnoText(const char* op, const fs::path& p, int err) {
  return std::string(op) + " " + p.string() + ": " + qs::errnoText(err);
}

enum class ReadStatus { Ok, Missing, Failed };
struct ReadOutcome {
  ReadStatus status = ReadStatus::Ok;
  std::string text;   // the content when Ok
  std::string error;  // the reason when Failed
};

ReadOutcome readWhole(const fs::path& p) {
  ReadOutcome out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.status = ReadStatus::Missing;
    } else {
      out.status = ReadStatus::Failed;
      out.error = errnoText("open", p, errno);
    }
    return out;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = ReadStatus::Failed;
      out.error = errnoText("read", p, errno);
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}


// Records the parser's complaint without exceptions, so a damaged file yields a readable reason.
class ErrorCatcher : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
  std::string message;
};

// The parser's words without its exception id and without the text it last read, which may hold part
// of a token (tokens never appear in a log line).
std::string parserError(std::string_view text) {
  ErrorCatcher catcher;
  json::sax_parse(text, &catcher, json::input_format_t::json, /*strict=*/true);
  std::string msg(withoutJsonExceptionId(catcher.message.empty() ? std::string("invalid JSON") : catcher.message));
  const auto lastRead = msg.find("; last read: '");
  if (lastRead != std::string::npos) {
    const auto expected = msg.rfind("; expected ");
    std::string tail = (expected != std::string::npos && expected > lastRead) ? msg.substr(expected) : "";
    msg = msg.substr(0, lastRead) + tail;
  }
  return msg;
}

// Calls f for every member of obj whose key matches name without regard to case.
template <class F>
void eachMember(const json& obj, std::string_view name, F&& f) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (keyEquals(it.key(), name)) f(it.value());
  }
}

// One entry, leniently: a field that is absent or null keeps its zero value; a field of the wrong kind
// makes the entry unusable and is reported.
std::optional<std::string> decodeEntry(const json& v, FileEntry& e) {
  if (!v.is_object()) return std::string("is not an object");
  std::optional<std::string> err;
  auto fail = [&](const char* what) {
    if (!err) err = what;
  };
  eachMember(v, "disk_filename", [&](const json& f) {
    if (f.is_string()) e.DiskFilename = f.get<std::string>();
    else if (!f.is_null()) fail("\"disk_filename\" is not a string");
  });
  eachMember(v, "upload_time", [&](const json& f) {
    if (f.is_null()) return;
    const auto t = f.is_string() ? parseRFC3339(f.get_ref<const std::string&>()) : std::nullopt;
    if (t) e.UploadTime = *t;
    else fail("\"upload_time\" is not an RFC 3339 time");
  });
  eachMember(v, "file_size", [&](const json& f) {
    if (f.is_number_integer() && !f.is_number_unsigned()) e.FileSize = f.get<std::int64_t>();
    else if (f.is_number_unsigned() && f.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
      e.FileSize = static_cast<std::int64_t>(f.get<std::uint64_t>());
    else if (!f.is_null()) fail("\"file_size\" is not a 64-bit integer");
  });
  eachMember(v, "remote_ip", [&](const json& f) {
    if (f.is_string()) e.RemoteIP = f.get<std::string>();
    else if (!f.is_null()) fail("\"remote_ip\" is not a string");
  });
  return err;
}

// Fills table with every entry that fits; returns the first problem met, if any.
std::optional<std::string> decodeDatabase(std::string_view text, TransferTable& table) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return parserError(text);
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return std::string("the database is not a JSON object");
  std::optional<std::string> firstError;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    FileEntry e;
    if (auto err = decodeEntry(it.value(), e)) {
      if (!firstError) firstError = "entry " + maskToken(it.key()) + ": " + *err;
      continue;
    }
    table[it.key()] = std::move(e);
  }
  return firstError;
}

std::string utcStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return sformat("%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string encodeDatabase(const TransferTable& table) {
  if (table.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [token, e] : table) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += jsonQuote(token);
    out += ": {\n    \"disk_filename\": ";
    out += jsonQuote(e.DiskFilename);
    out += ",\n    \"upload_time\": ";
    out += jsonQuote(formatRFC3339Local(e.UploadTime));
    out += ",\n    \"file_size\": ";
    out += std::to_string(e.FileSize);
    out += ",\n    \"remote_ip\": ";
    out += jsonQuote(e.RemoteIP);
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

TransferDB::TransferDB(Paths paths, EventLog& log, const Clock& clock, const SnapshotFiles& files)
    : paths_(std::move(paths)), log_(log), clock_(clock), files_(files) {}

void TransferDB::loadDB() {
  auto table = table_.lock();
  const ReadOutcome read = readWhole(paths_.database);
  if (read.status == ReadStatus::Missing) {
    log_.log("DB", "No existing database found. Creating new.");
    return;
  }
  if (read.status == ReadStatus::Failed) {
    log_.logf("DB-ERROR", "Could not read database file: %s", read.error.c_str());
    return;
  }
  TransferTable loaded;
  const auto err = decodeDatabase(read.text, loaded);
  // An entry whose stored name could lead outside the upload directory, or to anything but a payload file,
  // comes from a tampered file: it is never served or deleted, and its file stays as it is.
  for (auto it = loaded.begin(); it != loaded.end();) {
    if (const auto bad = checkStoredFile(paths_.uploads, it->second.DiskFilename)) {
      log_.logf("DB-ERROR", "Entry %s left out: %s", maskToken(it->first).c_str(), bad->text.c_str());
      it = loaded.erase(it);
    } else {
      ++it;
    }
  }
  *table = std::move(loaded);
  if (err) {
    log_.logf("DB-ERROR", "Error parsing database file: %s", err->c_str());
    // The next save would replace the file; keep what it held for the operator.
    const fs::path base = fs::path(paths_.database.string() + ".corrupt-" + utcStamp(clock_.wallNow()));
    fs::path copy = base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(copy, ec)) && n < 1000; ++n)
      copy = fs::path(base.string() + "-" + std::to_string(n));
    fs::rename(paths_.database, copy, ec);
    if (ec) {
      log_.logf("DB-ERROR", "Could not move the damaged database file aside: %s", ec.message().c_str());
    } else {
      log_.logf("DB-ERROR", "Damaged database file kept as %s", copy.string().c_str());
    }
    return;
  }
  log_.logf("DB", "Database loaded successfully (%zu active transfer(s)).", table->size());
}

std::optional<Error> TransferDB::save() {
  Waiter me;
  {
    auto table = table_.lock();
    if (auto err = offerLocked(*table, me)) return err;
  }
  return await(me);
}

std::optional<Error> TransferDB::offerLocked(const TransferTable& table, Waiter& waiter) {
  Snapshot snapshot;
  try {
    snapshot.bytes = encodeDatabase(table);
  } catch (const std::exception& e) {  // only running out of memory can get here
    log_.logf("DB-ERROR", "Error serializing database: %s", e.what());
    return Error{Unclassified{}, std::string("serializing: ") + e.what()};
  }
  snapshot.count = table.size();
  snapshot.generation = ++generation_;
  // Taken under the table's lock together with the snapshot, so that whoever handles a failed write finds
  // every save whose change that snapshot held.
  std::lock_guard lock(saveMutex_);
  waiter.generation = snapshot.generation;
  waiters_.push_back(&waiter);
  pending_ = std::move(snapshot);  // snapshots are offered in the order they are taken: this one is the newest
  return std::nullopt;
}

void TransferDB::forget(Waiter& waiter) { std::erase(waiters_, &waiter); }

bool TransferDB::anyWaiting() const {
  return std::any_of(waiters_.begin(), waiters_.end(),
                     [](const Waiter* w) { return w->state == Waiter::State::Waiting; });
}

std::optional<Error> TransferDB::await(Waiter& me) {
  std::unique_lock lock(saveMutex_);
  for (;;) {
    // A snapshot that no waiting save will write is written before the last one leaves: after a failure it
    // is the table without what was taken back, which the failed write may have left in the file.
    if (me.state != Waiter::State::Waiting && !(pending_ && !writing_ && !anyWaiting())) {
      forget(me);
      if (me.state == Waiter::State::Saved) return std::nullopt;
      return me.error;
    }
    if (writing_ || !pending_) {
      saved_.wait(lock);
      continue;
    }
    // Whoever finds no write in progress writes the newest snapshot for everyone waiting: it holds every
    // waiting change.
    Snapshot out = std::move(*pending_);
    pending_.reset();
    writing_ = true;
    lock.unlock();
    const std::optional<Error> failure = writeSnapshot(out.bytes, out.count);
    if (!failure) {
      lock.lock();
      for (Waiter* w : waiters_) {
        if (w->state == Waiter::State::Waiting && w->generation <= out.generation) w->state = Waiter::State::Saved;
      }
    } else {
      // Every save whose change the snapshot held fails. Those that cannot stand without it are taken back
      // under the table's lock, so no snapshot taken from now on holds them; the newer snapshot waiting to
      // be written was taken before and may, so a fresh one replaces it.
      auto table = table_.lock();
      lock.lock();
      bool tookBack = false;
      for (Waiter* w : waiters_) {
        if (w->state != Waiter::State::Waiting || w->generation > out.generation) continue;
        w->state = Waiter::State::Failed;
        w->error = *failure;
        if (w->undo) {
          w->undo(*table);
          tookBack = true;
        }
      }
      if (tookBack) {
        pending_.reset();
        try {
          pending_ = Snapshot{encodeDatabase(*table), table->size(), ++generation_};
        } catch (const std::exception& e) {  // only running out of memory can get here
          log_.logf("DB-ERROR", "Error serializing database: %s", e.what());
          for (Waiter* w : waiters_) {
            if (w->state != Waiter::State::Waiting) continue;
            w->state = Waiter::State::Failed;
            w->error = Error{Unclassified{}, std::string("serializing: ") + e.what()};
            if (w->undo) w->undo(*table);
          }
        }
      }
    }
    writing_ = false;
    saved_.notify_all();
  }
}

std::optional<Error> TransferDB::writeSnapshot(const std::string& bytes, std::size_t count) {
  const fs::path& tmp = paths_.databaseTmp;
  const int fd = files_.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error err{Unclassified{}, errnoText("open", tmp, errno)};
    log_.logf("DB-ERROR", "Error writing temporary database: %s", err.message().c_str());
    return err;
  }
  // The data must be on disk before the rename makes it the database, or a crash could leave an empty file.
  std::string failure;
  const auto write = [&](const char* p, std::size_t n) { return files_.write(fd, p, n); };
  if (!writeAllWith(write, bytes)) failure = errnoText("write", tmp, errno);
  else if (files_.fsync(fd) != 0) failure = errnoText("fsync", tmp, errno);
  if (::close(fd) != 0 && failure.empty()) failure = errnoText("close", tmp, errno);
  if (!failure.empty()) {
    ::unlink(tmp.c_str());  // never leave a half-written twin behind
    log_.logf("DB-ERROR", "Error writing temporary database: %s", failure.c_str());
    return Error{Unclassified{}, std::move(failure)};
  }

  if (files_.rename(tmp.c_str(), paths_.database.c_str()) != 0) {
    const int err = errno;
    Error why{Unclassified{}, "rename " + tmp.string() + " " + paths_.database.string() + ": " +
              std::error_code(err, std::generic_category()).message()};
    log_.logf("DB-ERROR", "Error while atomically saving DB: %s", why.message().c_str());
    return why;
  }

  // The rename itself is only durable once the directory entry is flushed.
  fs::path dir = paths_.database.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = files_.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  std::string dirFailure;
  if (dfd < 0) {
    dirFailure = errnoText("open", dir, errno);
  } else {
    if (files_.fsync(dfd) != 0) dirFailure = errnoText("fsync", dir, errno);
    ::close(dfd);
  }
  if (!dirFailure.empty()) {
    log_.logf("DB-ERROR", "Error while atomically saving DB: %s", dirFailure.c_str());
    return Error{Unclassified{}, std::move(dirFailure)};
  }
  log_.logf("DB", "Database atomically updated (%zu active transfers).", count);
  return std::nullopt;
}

Result<ConflictCheck> TransferDB::checkConflict(const std::string& token, std::chrono::system_clock::time_point now) {
  ConflictCheck check;
  auto table = table_.lock();
  if (const auto it = table->find(token); it != table->end()) {
    if (now - it->second.UploadTime <= kTransferLifetime) {
      check.holder = it->second;
    } else {
      // An expired transfer that the cleanup has not reached yet gives its token up to the new upload.
      check.releasedFile = std::move(it->second.DiskFilename);
      table->erase(it);
    }
  }
  return check;
}

Result<RecordOutcome> TransferDB::record(const std::string& token, const FileEntry& entry) {
  RecordOutcome out;
  Waiter me;
  // Taken back if no snapshot holding it reaches the disk; an expired transfer it replaced stays removed,
  // as its payload is the caller's to remove either way.
  me.undo = [&token, &entry](TransferTable& table) {
    if (const auto it = table.find(token); it != table.end() && it->second.DiskFilename == entry.DiskFilename)
      table.erase(it);
  };
  {
    auto table = table_.lock();
    // Two uploads of one token may both have passed the conflict check: the first to get here holds it.
    if (const auto it = table->find(token); it != table->end()) {
      if (entry.UploadTime - it->second.UploadTime <= kTransferLifetime) {
        out.holder = it->second;
        return out;
      }
      out.releasedFile = std::move(it->second.DiskFilename);
      table->erase(it);
    }
    table->emplace(token, entry);
    if (auto err = offerLocked(*table, me)) {
      me.undo(*table);
      out.notSaved = std::move(err);
      return out;
    }
  }
  if (auto err = await(me)) {
    out.notSaved = std::move(err);
    return out;
  }
  out.recorded = true;
  return out;
}

Result<std::optional<FileEntry>> TransferDB::lookup(const std::string& token) {
  auto table = table_.lock();
  if (const auto it = table->find(token); it != table->end()) return std::optional<FileEntry>(it->second);
  return std::optional<FileEntry>();
}

Result<bool> TransferDB::removeIfNames(const std::string& token, const std::string& diskFilename) {
  {
    auto table = table_.lock();
    const auto it = table->find(token);
    if (it == table->end() || it->second.DiskFilename != diskFilename) return false;
    table->erase(it);
  }
  // The transfer is gone whether or not this save reaches the disk (a failure is logged): its payload is
  // removed next, and the next save that succeeds writes the removal.
  save();
  return true;
}

Result<std::vector<ExpiredTransfer>> TransferDB::takeExpired(std::chrono::system_clock::time_point now) {
  std::vector<ExpiredTransfer> expired;
  auto table = table_.lock();
  for (auto it = table->begin(); it != table->end();) {
    const auto age = now - it->second.UploadTime;
    if (age <= kTransferLifetime) {
      ++it;
      continue;
    }
    expired.push_back(ExpiredTransfer{it->first, std::move(it->second), age});
    it = table->erase(it);
  }
  return expired;
}

Result<std::set<std::string>> TransferDB::referencedNames() {
  std::set<std::string> names;
  for (const auto& [token, e] : *table_.lock()) names.insert(e.DiskFilename);
  return names;
}

Result<TransferTable> TransferDB::listAll() { return *table_.lock(); }

Result<TransferTable> TransferDB::takeAll() {
  TransferTable taken;
  std::swap(taken, *table_.lock());
  return taken;
}

}  // namespace qs::transfer
