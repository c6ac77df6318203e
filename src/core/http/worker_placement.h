#pragma once
// Which worker threads take new connections. A thread that carries several connections finds their events ready
// together and handles them in one wake; a light load spread over every core makes nearly each request wake a
// sleeping thread, which costs more than the request itself (measured on 15 cores: 0.86 context switches per
// HTTP/2 request spread over 15 threads, 0.23 for nginx, and twice the CPU per request). So new connections go
// to the first workers only, as many as the measured load needs, and the set grows as they get busy.
#include <cstddef>
#include <span>

namespace qs::http {

// The workers a burst of connections is spread over before any load has been measured: enough that heavy
// connections arriving together are not confined to one or two cores, few enough that light ones share wakes.
constexpr std::size_t kPackedWorkers = 4;
// The share of its core each worker of the set is meant to use at most: the rest absorbs the next connections
// and the bursts of those it has.
constexpr unsigned kTargetLoadPermille = 500;

// How many workers, counted from the first, take new connections, given each worker's load over the last
// measurement (thousandths of its core): as many as carry the whole load at the target share, at least
// kPackedWorkers, at most all of them.
inline std::size_t workersToUse(std::span<const unsigned> loadPermille) {
  const std::size_t all = loadPermille.size();
  unsigned long total = 0;
  for (const unsigned load : loadPermille) total += load;
  const std::size_t needed = static_cast<std::size_t>((total + kTargetLoadPermille - 1) / kTargetLoadPermille);
  const std::size_t floor = all < kPackedWorkers ? all : kPackedWorkers;
  if (needed < floor) return floor;
  return needed < all ? needed : all;
}

}  // namespace qs::http
