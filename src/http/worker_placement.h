#pragma once
// Which worker thread an accepted connection goes to. A thread that carries several connections whose requests
// come together finds them ready at once and serves them in one wake; spreading them over every core makes
// nearly each request wake a sleeping thread, which costs more than the request itself (measured on 15 cores:
// HTTP/2 /version over 1024 connections of one client took 0.86 context switches per request spread over 15
// threads, against nginx's 0.23, and 1.5 times its CPU). The connections of one client are such a group, so they
// share workers: a few, while those are not saturated. A new client goes to the least loaded worker, so that
// independent clients, heavy transfers among them, spread over the cores.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace qs::http {

// A client's connections fill groups of this many, each on one worker, ...
constexpr unsigned kClientConnectionsPerWorker = 16;
// ... on up to this many workers; past that they go round its groups, which grow. Two client threads driving a
// thousand connections (a load generator, a proxy in front) then wake four threads, not every one.
constexpr std::size_t kWorkersPerClient = 4;
// The load (thousandths of a core) from which a worker takes no more of a client's connections.
constexpr unsigned kSaturatedPermille = 900;
// How often the workers measure their loads (their sweep interval).
constexpr auto kLoadInterval = std::chrono::milliseconds(100);

// The open connections of one client on one worker. Held by each of them, counted down as they close on their
// own threads.
using ClientShare = std::shared_ptr<std::atomic<unsigned>>;

struct Placement {
  std::size_t worker = 0;
  ClientShare share;  // counted up for this connection; count it down when it closes
};

// Used by the accept loop only.
class WorkerPlacement {
 public:
  // loadPermille: each worker's load over its last measurement; at least one worker, as many on every call.
  Placement place(const std::string& client, std::span<const unsigned> loadPermille,
                  std::chrono::steady_clock::time_point now);

  std::size_t clients() const { return clients_.size(); }

 private:
  struct Group {
    std::size_t worker = 0;
    ClientShare share;
    unsigned open() const { return share->load(std::memory_order_relaxed); }
  };
  struct Client {
    std::vector<Group> groups;
    std::size_t next = 0;  // where the round of the groups goes on
  };

  Group* pick(Client& c, std::span<const unsigned> loads);
  std::size_t leastLoaded(const Client& c, std::span<const unsigned> loads);
  unsigned score(std::span<const unsigned> loads, std::size_t w) const;
  void forgetClosedClients();

  std::unordered_map<std::string, Client> clients_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point epochStart_;
  std::vector<unsigned> placedInEpoch_;  // connections placed on each worker since the loads were measured
  std::size_t keptAfterPass_ = 0;
};

}  // namespace qs::http
