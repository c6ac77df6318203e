#include "http/worker_placement.h"

#include <algorithm>

namespace qs::http {

Placement WorkerPlacement::place(const std::string& client, std::span<const unsigned> loadPermille,
                                 std::chrono::steady_clock::time_point now) {
  if (now - epochStart_ >= kLoadInterval || placedInEpoch_.size() != loadPermille.size()) {
    epochStart_ = now;
    placedInEpoch_.assign(loadPermille.size(), 0);
  }
  Client& c = clients_[client];
  Group* group = pick(c, loadPermille);
  group->share->fetch_add(1, std::memory_order_relaxed);
  ++placedInEpoch_[group->worker];
  Placement placed{group->worker, group->share};
  forgetClosedClients();
  return placed;
}

WorkerPlacement::Group* WorkerPlacement::pick(Client& c, std::span<const unsigned> loads) {
  auto saturated = [&loads](const Group& g) { return loads[g.worker] >= kSaturatedPermille; };
  if (!c.groups.empty()) {
    Group& newest = c.groups.back();
    if (newest.open() < kClientConnectionsPerWorker && !saturated(newest)) return &newest;
  }
  std::erase_if(c.groups, [](const Group& g) { return g.open() == 0; });
  if (c.groups.size() >= kWorkersPerClient) {
    for (std::size_t i = 0; i < c.groups.size(); ++i) {
      Group& g = c.groups[(c.next + i) % c.groups.size()];
      if (!saturated(g)) {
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
// client of the burst would go to the one worker that measured least.
unsigned WorkerPlacement::score(std::span<const unsigned> loads, std::size_t w) const {
  return loads[w] / 100 + placedInEpoch_[w];
}

// Ties, as between workers whose loads are not measured yet in a burst, go round the workers.
std::size_t WorkerPlacement::leastLoaded(const Client& c, std::span<const unsigned> loads) {
  const std::size_t n = loads.size();
  // Workers the client holds a group on are passed over while it does not hold one on every worker, so at
  // least one is left.
  const bool skipHeld = c.groups.size() < n;
  auto held = [&c](std::size_t w) {
    return std::any_of(c.groups.begin(), c.groups.end(), [w](const Group& g) { return g.worker == w; });
  };
  std::size_t best = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t w = (next_ + i) % n;
    if (skipHeld && held(w)) continue;
    if (best == n || score(loads, w) < score(loads, best)) best = w;
  }
  next_ = best + 1;
  return best;
}

// Clients whose connections have all closed are dropped once the table has doubled since the last pass, so the
// table stays proportional to the clients connected and each pass costs no more than the places since.
void WorkerPlacement::forgetClosedClients() {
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

}  // namespace qs::http
