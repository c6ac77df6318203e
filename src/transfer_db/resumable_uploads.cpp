#include "transfer_db/resumable_uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/event_log.h"
#include "core/format.h"
#include "transfer_db/atomic_file.h"
#include "transfer_db/resumable_store_json.h"

namespace qs::transfer {
namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

std::chrono::system_clock::time_point expiresAt(const ResumableUpload& u) {
  return std::min(u.created + kResumableLifetime, u.lastByte + kResumableIdleLifetime);
}

bool isExpired(const ResumableUpload& u, TimePoint now) { return now > expiresAt(u); }

bool isUploadId(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string partialFileName(std::string_view id) { return std::string(kResumablePrefix) + std::string(id) + ".part"; }

bool isPartialFileName(std::string_view name) { return name.starts_with(kResumablePrefix) && name.ends_with(".part"); }

ResumableUploads::ResumableUploads(fs::path state, fs::path uploads, EventLog& log, const SnapshotFiles& files)
    : state_(std::move(state)),
      tmp_(state_.string() + ".tmp"),
      uploads_(std::move(uploads)),
      log_(log),
      files_(files) {}

fs::path ResumableUploads::stateFileBeside(const fs::path& database) {
  return database.parent_path() / "resumable.json";
}

void ResumableUploads::load(TimePoint now) {
  std::vector<ResumableUpload> loaded;
  const Result<std::string> read = readWholeFile(state_);
  if (!read && read.error().code != std::errc::no_such_file_or_directory)
    log_.logf("RESUMABLE", "Could not read the state of the uploads in progress: %s", read.error().message().c_str());
  if (read) {
    if (const Result<void> decoded = decodeResumable(*read, loaded); !decoded) {
      log_.logf("RESUMABLE", "Error parsing the state of the uploads in progress: %s",
                decoded.error().message().c_str());
      // The next save would replace the file; keep what it held for the operator.
      const fs::path aside(state_.string() + ".corrupt-" + std::to_string(now.time_since_epoch().count()));
      std::error_code ec;
      fs::rename(state_, aside, ec);
    }
  }
  Table table;
  std::set<std::string> kept;
  for (ResumableUpload& u : loaded) {
    if (!isUploadId(u.id)) continue;  // a tampered file: its name could lead anywhere
    const fs::path partial = uploads_ / partialFileName(u.id);
    std::error_code ec;
    const auto status = fs::symlink_status(partial, ec);
    if (ec || !fs::is_regular_file(status)) {
      log_.logf("RESUMABLE", "Upload %s (token %s) dropped: its partial file is missing", maskToken(u.id).c_str(),
                maskToken(u.token).c_str());
      continue;
    }
    const std::uint64_t size = fs::file_size(partial, ec);
    if (ec) continue;
    // Bytes past the recorded offset were never acknowledged: the sender sends them again.
    if (size > u.offset) fs::resize_file(partial, u.offset, ec);
    if (size < u.offset) u.offset = size;
    kept.insert(partialFileName(u.id));
    table.byId.emplace(u.id, Entry{u, false});
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(uploads_, ec)) {
    const std::string name = e.path().filename().string();
    std::error_code fileEc;
    if (isPartialFileName(name) && !kept.contains(name) && fs::is_regular_file(e.symlink_status(fileEc)))
      fs::remove(e.path(), fileEc);
  }
  const std::size_t count = table.byId.size();
  *table_.lock() = std::move(table);
  if (count > 0) log_.logf("RESUMABLE", "%zu upload(s) in progress resumed.", count);
}

Result<void> ResumableUploads::save(std::uint64_t generation) {
  std::lock_guard saving(saveMutex_);
  if (written_ >= generation) return {};  // a save that waited alongside wrote it
  std::vector<ResumableUpload> uploads;
  std::uint64_t taken = 0;
  {
    auto table = table_.lock();
    for (const auto& [id, e] : table->byId) uploads.push_back(e.upload);
    taken = table->generation;
  }
  if (const auto failed = replaceFileAtomically(files_, tmp_, state_, encodeResumable(uploads))) {
    log_.logf("RESUMABLE", "Error saving the state of the uploads in progress: %s", failed->error.message().c_str());
    return failed->error;
  }
  written_ = taken;
  return {};
}

Result<CreateOutcome> ResumableUploads::create(const ResumableUpload& upload, const CreationLimits& limits) {
  using Refusal = CreateOutcome::Refusal;
  CreateOutcome out;
  std::uint64_t generation = 0;
  {
    auto table = table_.lock();
    std::uint64_t owed = 0;
    std::size_t fromAddress = 0, live = 0;
    for (const auto& [id, e] : table->byId) {
      const ResumableUpload& u = e.upload;
      if (!e.appending && isExpired(u, upload.created)) continue;  // the cleanup has not reached it yet
      ++live;
      if (u.token == upload.token) {
        out.refusal = Refusal::TokenReserved;
        out.holder = u;
        return out;
      }
      owed += u.length - u.offset;
      if (u.remoteIP == upload.remoteIP) ++fromAddress;
    }
    out.left = limits.available > owed ? limits.available - owed : 0;
    if (out.left < limits.floor) {
      out.refusal = Refusal::StorageFull;
      return out;
    }
    if (fromAddress >= limits.maxPerAddress) {
      out.refusal = Refusal::AddressBound;
      return out;
    }
    if (live >= limits.maxUploads) {
      out.refusal = Refusal::TotalBound;
      return out;
    }
    table->byId[upload.id] = Entry{upload, false};
    generation = ++table->generation;
  }
  if (auto saved = save(generation); !saved) {
    auto table = table_.lock();
    table->byId.erase(upload.id);
    ++table->generation;
    out.refusal = Refusal::NotSaved;
    out.notSaved = saved.error();
  }
  return out;
}

Result<std::optional<ResumableUpload>> ResumableUploads::find(const std::string& id, TimePoint now) {
  auto table = table_.lock();
  const auto it = table->byId.find(id);
  if (it == table->byId.end() || (!it->second.appending && isExpired(it->second.upload, now)))
    return std::optional<ResumableUpload>();
  return std::optional<ResumableUpload>(it->second.upload);
}

Result<std::optional<ResumableUpload>> ResumableUploads::reservation(const std::string& token, TimePoint now) {
  auto table = table_.lock();
  for (const auto& [id, e] : table->byId)
    if (e.upload.token == token && (e.appending || !isExpired(e.upload, now)))
      return std::optional<ResumableUpload>(e.upload);
  return std::optional<ResumableUpload>();
}

Result<AppendGrant> ResumableUploads::beginAppend(const std::string& id, std::optional<std::uint64_t> offset,
                                                  TimePoint now) {
  using State = AppendGrant::State;
  AppendGrant grant;
  auto table = table_.lock();
  const auto it = table->byId.find(id);
  if (it == table->byId.end() || (!it->second.appending && isExpired(it->second.upload, now))) return grant;
  grant.upload = it->second.upload;
  if (it->second.appending) grant.state = State::Busy;
  else if (offset && *offset != it->second.upload.offset) grant.state = State::OffsetMismatch;
  else grant.state = State::Granted;
  if (grant.state == State::Granted) it->second.appending = true;
  return grant;
}

Result<void> ResumableUploads::recordOffset(const std::string& id, std::uint64_t offset, TimePoint now) {
  std::uint64_t generation = 0;
  ResumableUpload before;
  {
    auto table = table_.lock();
    const auto it = table->byId.find(id);
    // Ended while the bytes arrived (the console's delete-all): they have nowhere to count.
    if (it == table->byId.end()) return systemError(ENOENT, "the upload was ended meanwhile");
    before = it->second.upload;
    if (offset == before.offset) return {};
    it->second.upload.offset = offset;
    it->second.upload.lastByte = now;
    generation = ++table->generation;
  }
  auto saved = save(generation);
  if (!saved) {
    // Still held by the caller: nothing else changed it meanwhile.
    auto table = table_.lock();
    if (const auto it = table->byId.find(id); it != table->byId.end()) it->second.upload = before;
    ++table->generation;
  }
  return saved;
}

void ResumableUploads::endAppend(const std::string& id) {
  auto table = table_.lock();
  if (const auto it = table->byId.find(id); it != table->byId.end()) it->second.appending = false;
}

Result<void> ResumableUploads::remove(const std::string& id) {
  std::uint64_t generation = 0;
  {
    auto table = table_.lock();
    if (table->byId.erase(id) == 0) return {};
    generation = ++table->generation;
  }
  // The upload is gone whether or not this save reaches the disk (a failure is logged): its partial file goes
  // next, and an upload whose file is missing is dropped at the next start.
  return save(generation);
}

Result<std::vector<ResumableUpload>> ResumableUploads::takeExpired(TimePoint now) {
  std::vector<ResumableUpload> expired;
  std::uint64_t generation = 0;
  {
    auto table = table_.lock();
    for (auto it = table->byId.begin(); it != table->byId.end();) {
      if (it->second.appending || !isExpired(it->second.upload, now)) {
        ++it;
        continue;
      }
      expired.push_back(std::move(it->second.upload));
      it = table->byId.erase(it);
    }
    if (expired.empty()) return expired;
    generation = ++table->generation;
  }
  save(generation);
  return expired;
}

Result<std::vector<ResumableUpload>> ResumableUploads::listAll() {
  std::vector<ResumableUpload> all;
  for (const auto& [id, e] : table_.lock()->byId) all.push_back(e.upload);
  return all;
}

}  // namespace qs::transfer
