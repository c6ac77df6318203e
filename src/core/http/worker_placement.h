#pragma once
// Which worker thread an accepted connection goes to. A thread that carries several connections whose requests
// come together finds them ready at once and serves them in one wake; spreading them over every core makes
// nearly each request wake a sleeping thread, which costs more than the request itself (measured on 15 cores:
// HTTP/2 /version over 1024 connections of one client took 0.86 context switches per request spread over 15
// threads, against nginx's 0.23, and 1.5 times its CPU). The connections of one client are such a group, so they
// share workers: a few, while those are not saturated. A new client goes to the least loaded worker, so that
// independent clients, heavy transfers among them, spread over the cores.
#include <algorithm>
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
  // loadPermille: each worker's load over its last measurement.
  Placement place(const std::string& client, std::span<const unsigned> loadPermille,
                  std::chrono::steady_clock::time_point now) {
    if (now - epochStart_ >= kLoadInterval || placedInEpoch_.size() != loadPermille.size()) {
      epochStart_ = now;
      placedInEpoch_.assign(loadPermille.size(), 0);
    }
    Client& c = clients_[client];
    Group* group = pick(c, loadPermille);
    group->share->fetch_add(1, std::memory_order_relaxed);
    if (group->worker < placedInEpoch_.size()) ++placedInEpoch_[group->worker];
    Placement placed{group->worker, group->share};
    forgetClosedClients();
    return placed;
  }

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

  static bool saturated(const Group& g, std::span<const unsigned> loads) {
    return g.worker >= loads.size() || loads[g.worker] >= kSaturatedPermille;
  }

  Group* pick(Client& c, std::span<const unsigned> loads) {
    if (!c.groups.empty()) {
      Group& newest = c.groups.back();
      if (newest.open() < kClientConnectionsPerWorker && !saturated(newest, loads)) return &newest;
    }
    std::erase_if(c.groups, [](const Group& g) { return g.open() == 0; });
    if (c.groups.size() >= kWorkersPerClient) {
      for (std::size_t i = 0; i < c.groups.size(); ++i) {
        Group& g = c.groups[(c.next + i) % c.groups.size()];
        if (!saturated(g, loads)) {
          c.next = (c.next + i + 1) % c.groups.size();
          return &g;
        }
      }
    }
    // A new group: on the least loaded worker that holds none of the client's groups yet, if there is one.
    c.groups.push_back({leastLoaded(c, loads), std::make_shared<std::atomic<unsigned>>(0)});
    return &c.groups.back();
  }

  // A worker's measured load, in tenths of a core, plus the connections placed on it since the loads were last
  // measured, each taken for a tenth: the loads stay the same through a burst, and without the count every new
  // client of the burst would go to the one worker that measured least. Ties go round the workers.
  unsigned score(std::span<const unsigned> loads, std::size_t w) const {
    return loads[w] / 100 + (w < placedInEpoch_.size() ? placedInEpoch_[w] : 0);
  }

  std::size_t leastLoaded(const Client& c, std::span<const unsigned> loads) {
    const std::size_t n = loads.size();
    if (n == 0) return 0;
    auto holds = [&c](std::size_t w) {
      return std::any_of(c.groups.begin(), c.groups.end(), [w](const Group& g) { return g.worker == w; });
    };
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t w = (next_ + i) % n;
      if (holds(w) && c.groups.size() < n) continue;
      if (best == n || score(loads, w) < score(loads, best)) best = w;
    }
    if (best == n) best = next_ % n;
    next_ = best + 1;
    return best;
  }

  // Clients whose connections have all closed are dropped once the table has doubled since the last pass, so the
  // table stays proportional to the clients connected and each pass costs no more than the places since.
  void forgetClosedClients() {
    if (clients_.size() < 2 * keptAfterPass_ + 64) return;
    for (auto it = clients_.begin(); it != clients_.end();) {
      const auto& groups = it->second.groups;
      if (std::all_of(groups.begin(), groups.end(), [](const Group& g) { return g.open() == 0; }))
        it = clients_.erase(it);
      else
        ++it;
    }
    keptAfterPass_ = clients_.size();
  }

  std::unordered_map<std::string, Client> clients_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point epochStart_;
  std::vector<unsigned> placedInEpoch_;
  std::size_t keptAfterPass_ = 0;
};

}  // namespace qs::http
