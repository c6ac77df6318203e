#pragma once
// The uploads in progress in PostgreSQL, beside the transfer table that several servers share: any server
// serves any request of any upload, whose partial file is in the shared upload directory.
//
// The right to append is a lease in the upload's row: its holder (this server and the request) and when it
// runs out. The store renews the leases its requests hold in the background; a server that dies mid-append
// holds the upload up only until its lease runs out, and the next holder cuts the partial file back to the recorded offset before it appends (bytes past it
// were never acknowledged). A start-up therefore never touches another server's partial file. The new offset
// is recorded by a statement that checks the holder, the offset the holder began at and that the lease still
// runs: a holder that lost it records nothing.
//
// Instants come from the callers' clocks, unlike the transfer table's ages, so that the rules are tested with an
// injected clock: the servers' clocks must agree (NTP) to well within a quarter of the lease, the margin by which
// a holder stops writing before another server may take its lease over.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "transfer_db/pg_pool.h"
#include "transfer_db/pg_schema.h"
#include "transfer_db/resumable_store.h"
#include "transfer_db/store_errors.h"

namespace qs {
class EventLog;
}

namespace qs::transfer {

struct PgResumableSettings {
  std::string nodeId;  // names this server in the leases it holds
  // How long the right to append lasts unless renewed: long against a renewal's worst case (a statement and
  // a reconnect), short enough that an upload whose server died is soon taken up elsewhere.
  std::chrono::milliseconds lease{60'000};
  // How often the leases held are renewed; zero: never (the tests renew by hand).
  std::chrono::milliseconds renewEvery{15'000};
};

class PgResumableStore : public ResumableStore {
 public:
  // pool: the transfer store's, so that one outage is one outage and the connections stay within its bound.
  PgResumableStore(PgResumableSettings settings, pg::Pool& pool, const Clock& clock, EventLog& log);
  ~PgResumableStore() override;
  PgResumableStore(const PgResumableStore&) = delete;
  PgResumableStore& operator=(const PgResumableStore&) = delete;

  bool callsBlock() const override { return true; }
  // The shared table's record takes the token's lock and refuses a token that a live upload reserves.
  bool reservationCheckedAtRecord() const override { return true; }
  // Checked over every server's uploads in progress, one creation at a time across them, in the same
  // transaction as the look at the transfer table: a live transfer of the token refuses it too (outcome.taken).
  Result<CreateOutcome> create(const ResumableUpload& upload, const CreationLimits& limits) override;
  Result<std::optional<ResumableUpload>> find(const std::string& id,
                                              std::chrono::system_clock::time_point now) override;
  Result<std::optional<ResumableUpload>> reservation(const std::string& token,
                                                     std::chrono::system_clock::time_point now) override;
  Result<AppendGrant> beginAppend(const std::string& id, std::optional<std::uint64_t> offset,
                                  std::chrono::system_clock::time_point now) override;
  // Fails with PgStoreErrc::LeaseLost when the lease ran out or went elsewhere. An offset short of the
  // upload's length gives the lease up with it (its holder has nothing left to do but answer, and the next
  // request, on whichever server, must find the upload free); the whole upload's stays for its completion.
  Result<void> recordOffset(const std::string& id, std::uint64_t offset,
                            std::chrono::system_clock::time_point now) override;
  // Fails with PgStoreErrc::LeaseLost once three quarters of the lease have passed since it was last taken or
  // renewed (a margin for the servers' clocks, which decide when another server may take it), or a renewal
  // found it gone.
  Result<void> stillHolds(const std::string& id) override;
  // Gives the lease up in the background: it is called as a request ends, on its connection's thread.
  void endAppend(const std::string& id) override;
  Result<void> remove(const std::string& id) override;
  Result<std::vector<ResumableUpload>> takeExpired(std::chrono::system_clock::time_point now) override;
  Result<std::vector<ResumableUpload>> listAll() override;

  // Extends every lease this server holds; one found gone is marked lost. Run every renewEvery.
  void renewLeases();
  // Returns once the leases given up before it are released in the database.
  void flushReleases();

 private:
  struct Held {
    std::string holder;         // this server's id and the request's
    std::uint64_t offset = 0;   // the recorded offset while it is held
    std::uint64_t length = 0;
    bool lost = false;          // a renewal found the lease gone
    std::chrono::steady_clock::time_point writableUntil{};
  };
  struct Release {
    std::string id, holder;
  };

  // As the transfer store runs a statement: once more on a fresh connection when the first one broke.
  Result<pg::PgResult> run(const char* sql, const std::vector<pg::Param>& params, bool* firstBroke = nullptr);
  std::string newHolder();
  // Until when a lease taken or renewed by a statement sent at sent may be written under.
  std::chrono::steady_clock::time_point writableUntil(std::chrono::steady_clock::time_point sent) const;
  void background();

  PgResumableSettings settings_;
  const Clock& clock_;
  EventLog& log_;
  pg::Pool& pool_;
  pg::Schema schema_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_, released_;
  std::map<std::string, Held> held_;  // by upload id: the leases this server's requests hold
  std::vector<Release> releases_;     // given up, not yet released in the database
  std::uint64_t grants_ = 0;
  std::uint64_t queued_ = 0, done_ = 0;  // releases queued and carried out, for flushReleases
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qs::transfer
