#pragma once
// Lock order of the shared tables (take them one after another, never two of the first four together):
//   transfer table (db), ban tables (bans), rate limits (rate), connection counts (conn)
//     -> storage level -> disk-probe cache
//     -> configuration snapshot, event-log queue   [each held only to copy a pointer or queue a line]
// Two locks keep the order of the disk work that follows a table change after the table's lock is gone:
// the database journal's queue (after the transfer table) and the ban lines (after the ban tables); no table
// lock is taken while either is held. The rewrite of database.json holds its own lock before the transfer
// table's, and takes the table's only to copy it. A line may be logged under a table lock, but new code
// releases it first.
// The resumable uploads' table comes after the transfer table and is never held with it; its save lock is
// taken first and the table's under it only to take a snapshot.
// The cleanup reads the configuration before it takes any table lock. The event log's writer holds the
// console lock while it writes a line and no other; configuration changes hold their own writers' lock
// while the file is written, taken under none of these. Nothing takes a table lock while holding the
// console, event-log or configuration locks.
#include <mutex>

namespace qs {

// A value reachable only through a lock handle, so no code can touch a shared table without its lock.
template <class T>
class Guarded {
 public:
  class Handle {
   public:
    Handle(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  Handle lock() { return Handle(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace qs
