#include "transfer_db/pg_resumable_store.h"

#include <cstring>
#include <random>

#include "core/event_log.h"
#include "core/format.h"
#include "transfer_db/pg_reservation.h"
#include "transfer_db/pg_statement.h"
#include "transfer_db/pg_text.h"
#include "transfer_db/pq_api.h"

namespace qs::transfer {
namespace {

using std::chrono::system_clock;
using pg::fromMicros;
using pg::micros;
using pg::Param;
using pg::PgResult;
using pg::toInt64;

#define QS_UPLOAD_COLUMNS "id, token, upload_length, upload_offset, created_us, last_byte_us, remote_ip"

// Held through a creation's transaction: the bounds are sums over every server's rows, which two creations
// at once would each count without the other.
constexpr const char* kLockBounds = "SELECT pg_advisory_xact_lock(7130627343071518)";
// $1 digest, $2 now, $3 address. The token's holder first, then what the bounds are checked against.
constexpr const char* kTokenHolder = "SELECT " QS_UPLOAD_COLUMNS " FROM qs_resumable_uploads WHERE token_hash = $1 AND "
                                     QS_UPLOAD_LIVE("$2::int8") " LIMIT 1";
constexpr const char* kLiveTransfer =
    "SELECT disk_filename, (extract(epoch from upload_time) * 1000000)::int8, file_size, remote_ip FROM qs_transfers "
    "WHERE token_hash = $1 AND upload_time >= now() - interval '24 hours'";
constexpr const char* kBounds =
    "SELECT count(*), count(*) FILTER (WHERE remote_ip = $2), coalesce(sum(upload_length - upload_offset), 0)::int8 "
    "FROM qs_resumable_uploads WHERE " QS_UPLOAD_LIVE("$1::int8");
constexpr const char* kInsert =
    "INSERT INTO qs_resumable_uploads (id, token_hash, token, upload_length, upload_offset, created_us, last_byte_us, "
    "remote_ip) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
constexpr const char* kFind =
    "SELECT " QS_UPLOAD_COLUMNS " FROM qs_resumable_uploads WHERE id = $1 AND " QS_UPLOAD_LIVE("$2::int8");
constexpr const char* kFindHeld =
    "SELECT " QS_UPLOAD_COLUMNS ", " QS_UPLOAD_HELD("$2::int8") " FROM qs_resumable_uploads WHERE id = $1 AND "
    QS_UPLOAD_LIVE("$2::int8");
// $1 id, $2 holder, $3 now, $4 lease end, $5 the sender's offset (negative: any).
constexpr const char* kTakeLease =
    "UPDATE qs_resumable_uploads SET lease_holder = $2, lease_expires_us = $4 WHERE id = $1 AND (NOT "
    QS_UPLOAD_HELD("$3::int8") " OR lease_holder = $2) AND " QS_UPLOAD_UNEXPIRED("$3::int8")
    " AND ($5::int8 < 0 OR upload_offset = $5::int8) RETURNING " QS_UPLOAD_COLUMNS;
// $1 id, $2 holder, $3 the new offset, $4 now, $5 the offset the holder began at.
constexpr const char* kRecordOffset =
    "UPDATE qs_resumable_uploads SET upload_offset = $3, last_byte_us = $4, "
    "lease_holder = CASE WHEN $3::int8 < upload_length THEN NULL ELSE lease_holder END, "
    "lease_expires_us = CASE WHEN $3::int8 < upload_length THEN 0 ELSE lease_expires_us END "
    "WHERE id = $1 AND lease_holder = $2 AND upload_offset = $5 AND lease_expires_us >= $4";
constexpr const char* kOffsetOf = "SELECT upload_offset, lease_holder FROM qs_resumable_uploads WHERE id = $1";
constexpr const char* kRenew =
    "UPDATE qs_resumable_uploads SET lease_expires_us = $3 WHERE id = $1 AND lease_holder = $2";
constexpr const char* kRelease =
    "UPDATE qs_resumable_uploads SET lease_holder = NULL, lease_expires_us = 0 WHERE id = $1 AND lease_holder = $2";
constexpr const char* kRemove = "DELETE FROM qs_resumable_uploads WHERE id = $1";
constexpr const char* kTakeExpired =
    "DELETE FROM qs_resumable_uploads WHERE NOT " QS_UPLOAD_LIVE("$1::int8") " RETURNING " QS_UPLOAD_COLUMNS;
constexpr const char* kListAll = "SELECT " QS_UPLOAD_COLUMNS " FROM qs_resumable_uploads";

const PqApi& pq() { return pqApi(); }

ResumableUpload uploadOf(const PGresult* r, int row) {
  ResumableUpload u;
  u.id = pq().getvalue(r, row, 0);
  u.token = pq().getvalue(r, row, 1);
  u.length = static_cast<std::uint64_t>(toInt64(pq().getvalue(r, row, 2)));
  u.offset = static_cast<std::uint64_t>(toInt64(pq().getvalue(r, row, 3)));
  u.created = fromMicros(toInt64(pq().getvalue(r, row, 4)));
  u.lastByte = fromMicros(toInt64(pq().getvalue(r, row, 5)));
  u.remoteIP = pq().getvalue(r, row, 6);
  return u;
}

// The rows are outside input: an id that is not one could name any file as its partial file.
std::vector<ResumableUpload> uploadsOf(const PGresult* r, EventLog& log) {
  std::vector<ResumableUpload> out;
  for (int row = 0; row < pq().ntuples(r); ++row) {
    ResumableUpload u = uploadOf(r, row);
    if (!isUploadId(u.id)) {
      log.logf("DB-ERROR", "Resumable upload %s left out: its id is not an upload id", maskToken(u.id).c_str());
      continue;
    }
    out.push_back(std::move(u));
  }
  return out;
}

std::string text(std::uint64_t v) { return std::to_string(v); }
std::string text(system_clock::time_point t) { return std::to_string(micros(t)); }

}  // namespace

PgResumableStore::PgResumableStore(PgResumableSettings settings, pg::Pool& pool, const Clock& clock, EventLog& log)
    : settings_(std::move(settings)), clock_(clock), log_(log), pool_(pool) {
  thread_ = std::thread([this] { background(); });
}

PgResumableStore::~PgResumableStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Result<PgResult> PgResumableStore::run(const char* sql, const std::vector<Param>& params, bool* firstBroke) {
  return pg::runStatement(pool_, schema_, sql, params, firstBroke);
}

std::string PgResumableStore::newHolder() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex_);
  return settings_.nodeId + "/" + std::to_string(++grants_) + "-" + std::to_string(random() & 0xffffffff);
}

Result<CreateOutcome> PgResumableStore::create(const ResumableUpload& upload, const CreationLimits& limits) {
  using Refusal = CreateOutcome::Refusal;
  const std::string digest = pg::tokenDigest(upload.token);
  const std::string now = text(upload.created);
  CreateOutcome out;
  auto body = [&](pg::Lease& lease) -> Result<void> {
    out = CreateOutcome{};
    if (auto r = lease.exec(kLockBounds, {}); !r) return r.error();
    if (auto locked = pg::lockToken(lease, digest); !locked) return locked.error();
    auto holder = lease.exec(kTokenHolder, {{digest, true}, {now}});
    if (!holder) return holder.error();
    if (pq().ntuples(holder->get()) > 0) {
      out.refusal = Refusal::TokenReserved;
      out.holder = uploadOf(holder->get(), 0);
      return {};
    }
    auto transfer = lease.exec(kLiveTransfer, {{digest, true}});
    if (!transfer) return transfer.error();
    if (pq().ntuples(transfer->get()) > 0) {
      const PGresult* t = transfer->get();
      out.refusal = Refusal::TokenReserved;
      out.taken = FileEntry{pq().getvalue(t, 0, 0), fromMicros(toInt64(pq().getvalue(t, 0, 1))),
                            toInt64(pq().getvalue(t, 0, 2)), pq().getvalue(t, 0, 3)};
      return {};
    }
    auto bounds = lease.exec(kBounds, {{now}, {upload.remoteIP}});
    if (!bounds) return bounds.error();
    const auto live = static_cast<std::size_t>(toInt64(pq().getvalue(bounds->get(), 0, 0)));
    const auto fromAddress = static_cast<std::size_t>(toInt64(pq().getvalue(bounds->get(), 0, 1)));
    const auto owed = static_cast<std::uint64_t>(toInt64(pq().getvalue(bounds->get(), 0, 2)));
    out.left = limits.available > owed ? limits.available - owed : 0;
    if (out.left < limits.floor) out.refusal = Refusal::StorageFull;
    else if (fromAddress >= limits.maxPerAddress) out.refusal = Refusal::AddressBound;
    else if (live >= limits.maxUploads) out.refusal = Refusal::TotalBound;
    if (out.refusal != Refusal::None) return {};
    auto inserted = lease.exec(kInsert, {{upload.id}, {digest, true}, {upload.token}, {text(upload.length)},
                                         {text(upload.offset)}, {now}, {text(upload.lastByte)}, {upload.remoteIP}});
    if (!inserted) return inserted.error();
    return {};
  };
  bool commitLost = false;
  auto done = pg::inTransaction(pool_, schema_, body, &commitLost);
  if (!done && commitLost) {
    // Whether the row came about only a read can tell; an upload the sender never learns of would keep its
    // token reserved until it expires.
    if (auto found = run(kFind, {{upload.id}, {now}}); found && pq().ntuples(found->get()) == 1) return out;
  }
  if (!done) return done.error();
  return out;
}

Result<std::optional<ResumableUpload>> PgResumableStore::find(const std::string& id, system_clock::time_point now) {
  auto r = run(kFind, {{id}, {text(now)}});
  if (!r) return r.error();
  auto found = uploadsOf(r->get(), log_);
  if (found.empty()) return std::optional<ResumableUpload>();
  return std::optional<ResumableUpload>(std::move(found.front()));
}

Result<std::optional<ResumableUpload>> PgResumableStore::reservation(const std::string& token,
                                                                     system_clock::time_point now) {
  auto r = run(kTokenHolder, {{pg::tokenDigest(token), true}, {text(now)}});
  if (!r) return r.error();
  auto found = uploadsOf(r->get(), log_);
  if (found.empty()) return std::optional<ResumableUpload>();
  return std::optional<ResumableUpload>(std::move(found.front()));
}

Result<AppendGrant> PgResumableStore::beginAppend(const std::string& id, std::optional<std::uint64_t> offset,
                                                  system_clock::time_point now) {
  using State = AppendGrant::State;
  AppendGrant grant;
  bool heldHere = false, releasing = false;
  {
    std::lock_guard lock(mutex_);
    heldHere = held_.contains(id);
    for (const Release& r : releases_) releasing = releasing || r.id == id;
  }
  // This server gave the lease up a moment ago and the background has not yet said so to the database: the
  // sender's next request, come here, must not find its own last one in the way.
  if (releasing) flushReleases();
  const std::string holder = newHolder();
  if (!heldHere) {
    // A request of this server that still holds the upload (even one whose lease lapsed) is never replaced by
    // another: its holder's name would be the newcomer's.
    const std::string sent = offset ? text(*offset) : std::string("-1");
    const auto asked = clock_.monotonicNow();
    bool broke = false;
    auto r = run(kTakeLease, {{id}, {holder}, {text(now)}, {text(now + settings_.lease)}, {sent}}, &broke);
    if (!r) return r.error();
    // A first attempt whose answer was lost may have taken the lease: the retry finds it held by this very
    // holder, and takes it as its own.
    if (pq().ntuples(r->get()) == 1) {
      grant.state = State::Granted;
      grant.upload = uploadOf(r->get(), 0);
      std::lock_guard lock(mutex_);
      held_[id] = Held{holder, grant.upload.offset, grant.upload.length, false, writableUntil(asked)};
      return grant;
    }
  }
  auto r = run(kFindHeld, {{id}, {text(now)}});
  if (!r) return r.error();
  if (pq().ntuples(r->get()) == 0) return grant;
  grant.upload = uploadOf(r->get(), 0);
  const bool leased = pq().getvalue(r->get(), 0, 7)[0] == 't';
  // Neither held nor at another offset: the lease was given up between the two statements; the sender asks
  // again as it would after a 423.
  grant.state = !heldHere && !leased && offset && *offset != grant.upload.offset ? State::OffsetMismatch : State::Busy;
  return grant;
}

Result<void> PgResumableStore::recordOffset(const std::string& id, std::uint64_t offset,
                                            system_clock::time_point now) {
  Held lease;
  {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(id);
    if (it == held_.end() || it->second.lost) return Error{PgStoreErrc::LeaseLost};
    lease = it->second;
  }
  if (offset == lease.offset) return {};
  bool broke = false;
  auto r = run(kRecordOffset, {{id}, {lease.holder}, {text(offset)}, {text(now)}, {text(lease.offset)}}, &broke);
  if (!r) return r.error();
  bool recorded = std::strcmp(pq().cmdTuples(r->get()), "0") != 0;
  if (!recorded && broke) {
    // The first attempt may have gone through before its connection broke: then the row holds this offset.
    auto check = run(kOffsetOf, {{id}});
    if (!check) return check.error();
    recorded = pq().ntuples(check->get()) == 1 &&
               static_cast<std::uint64_t>(toInt64(pq().getvalue(check->get(), 0, 0))) == offset &&
               (pq().getisnull(check->get(), 0, 1) || lease.holder == pq().getvalue(check->get(), 0, 1));
  }
  std::lock_guard lock(mutex_);
  const auto it = held_.find(id);
  if (!recorded) {
    if (it != held_.end() && it->second.holder == lease.holder) it->second.lost = true;
    return Error{PgStoreErrc::LeaseLost};  // the caller logs it with the upload's particulars
  }
  if (it != held_.end() && it->second.holder == lease.holder) {
    // Short of the length the statement gave the lease up; the whole upload keeps it for its completion.
    if (offset < lease.length) held_.erase(it);
    else it->second.offset = offset;
  }
  return {};
}

std::chrono::steady_clock::time_point PgResumableStore::writableUntil(
    std::chrono::steady_clock::time_point sent) const {
  return sent + settings_.lease * 3 / 4;
}

Result<void> PgResumableStore::stillHolds(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(id);
  if (it == held_.end() || it->second.lost || clock_.monotonicNow() >= it->second.writableUntil)
    return Error{PgStoreErrc::LeaseLost};
  return {};
}

void PgResumableStore::endAppend(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(id);
    if (it == held_.end()) return;
    releases_.push_back(Release{id, it->second.holder});
    ++queued_;
    held_.erase(it);
  }
  wake_.notify_all();
}

Result<void> PgResumableStore::remove(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(id);
  }
  auto r = run(kRemove, {{id}});
  if (!r) return r.error();
  return {};
}

Result<std::vector<ResumableUpload>> PgResumableStore::takeExpired(system_clock::time_point now) {
  auto r = run(kTakeExpired, {{text(now)}});
  if (!r) return r.error();
  return uploadsOf(r->get(), log_);
}

Result<std::vector<ResumableUpload>> PgResumableStore::listAll() {
  auto r = run(kListAll, {});
  if (!r) return r.error();
  return uploadsOf(r->get(), log_);
}

void PgResumableStore::renewLeases() {
  std::vector<std::pair<std::string, std::string>> leases;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, h] : held_)
      if (!h.lost) leases.emplace_back(id, h.holder);
  }
  for (const auto& [id, holder] : leases) {
    const auto asked = clock_.monotonicNow();
    auto r = run(kRenew, {{id}, {holder}, {text(clock_.wallNow() + settings_.lease)}});
    // A renewal that failed is tried again next time; the lease may still run out meanwhile, and then the
    // holder stops writing and records nothing.
    if (!r) continue;
    const bool renewed = std::strcmp(pq().cmdTuples(r->get()), "0") != 0;
    std::lock_guard lock(mutex_);
    const auto it = held_.find(id);
    if (it == held_.end() || it->second.holder != holder) continue;
    if (renewed) it->second.writableUntil = writableUntil(asked);
    else it->second.lost = true;
  }
}

void PgResumableStore::flushReleases() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  wake_.notify_all();
  released_.wait(lock, [&] { return done_ >= target || stopping_; });
}

void PgResumableStore::background() {
  std::unique_lock lock(mutex_);
  auto nextRenewal = std::chrono::steady_clock::now() + settings_.renewEvery;
  while (true) {
    if (!releases_.empty()) {
      std::vector<Release> batch;
      batch.swap(releases_);
      const std::uint64_t upTo = queued_;
      lock.unlock();
      // One that fails leaves its lease to run out.
      for (const Release& r : batch) run(kRelease, {{r.id}, {r.holder}});
      lock.lock();
      done_ = upTo;
      released_.notify_all();
      continue;
    }
    if (stopping_) break;
    if (settings_.renewEvery.count() > 0 && std::chrono::steady_clock::now() >= nextRenewal) {
      lock.unlock();
      renewLeases();
      lock.lock();
      nextRenewal = std::chrono::steady_clock::now() + settings_.renewEvery;
      continue;
    }
    if (settings_.renewEvery.count() > 0) wake_.wait_until(lock, nextRenewal);
    else wake_.wait(lock);
  }
  done_ = queued_;
  released_.notify_all();
}

}  // namespace qs::transfer
