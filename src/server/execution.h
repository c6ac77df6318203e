#pragma once
// Where the server's work runs: one io_context per core for the connections, a pool for jobs that wait on the
// disk, and the allocator's settings for connections that come and go in waves.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace qs::server {

// Keeps memory freed by connections for the next ones, up to a bound; call first thing, before any thread.
void keepFreedMemoryForReuse();

// Gives the heaps' free memory back to the kernel on pool, at most every few seconds. Called on a server's
// own thread when it has been without connections for a moment.
std::function<void()> heapTrimmer(boost::asio::thread_pool& pool);

// Runs job on pool and resumes the awaiting request on its own executor once the job is done.
boost::asio::awaitable<void> runOnPool(boost::asio::thread_pool& pool, std::function<void()> job);

// One io_context per core, each run by one thread: a connection lives on one of them from accept to close,
// so its steps never hop threads or wait on a lock shared with other connections. The first also runs the
// accept loops, the signal watcher and the protection tasks. As every socket is used only on its own
// context's thread (the accept loop hands it over before anything is read), the reactor's per-socket locks
// are left out; handing work between threads keeps its locks.
struct IoContexts {
  std::vector<std::unique_ptr<boost::asio::io_context>> owned;
  std::vector<boost::asio::io_context*> workers;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;

  explicit IoContexts(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      owned.push_back(std::make_unique<boost::asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
      workers.push_back(owned.back().get());
      keepRunning.push_back(boost::asio::make_work_guard(*owned.back()));
    }
  }
  boost::asio::io_context& main() { return *owned.front(); }
};

}  // namespace qs::server
