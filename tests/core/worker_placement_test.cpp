// Where accepted connections go: the first few workers while the load is light, more as the measured load grows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/http/connection.h"
#include "core/http/server.h"
#include "core/http/worker_placement.h"
#include "support/raw_connection.h"
#include "support/running_contexts.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WorkerPlacement, TheSetCarriesTheMeasuredLoadAtHalfACoreEachWithinItsBounds) {
  struct Case {
    const char* what;
    std::vector<unsigned> loads;
    std::size_t expected;
  };
  const std::vector<Case> cases{
      {"idle: the first four", std::vector<unsigned>(15, 0), 4},
      {"a machine with fewer workers uses them all", {0, 0}, 2},
      {"a light load stays on four", {400, 300, 200, 100, 0, 0, 0, 0}, 4},
      {"3.6 cores of load need eight", {1000, 1000, 900, 700, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {"just over a multiple of half a core takes one more", {1000, 1000, 501, 0, 0, 0, 0}, 6},
      {"load on workers outside the set counts too", {1000, 1000, 1000, 1000, 1000, 0, 0, 0}, 8},
      {"never more than there are", {1000, 1000, 1000, 1000, 1000, 1000}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http::workersToUse(c.loads), c.expected);
  }
}

TEST(WorkerPlacement, AWorkersLoadIsItsThreadsRunningShareWhileItHasConnectionsAndZeroWithout) {
  asio::io_context io;
  http::Worker worker(io);
  http::ConnectionControl control;
  auto owner = std::make_shared<int>(0);
  std::list<http::ConnectionControl*>::iterator place;
  unsigned busy = 0;
  asio::post(io, [&] {
    place = worker.join(control, owner);
    // The thread runs without a pause for longer than a sweep interval, so the next sweep finds it busy.
    const auto until = Clock::now() + 250ms;
    while (Clock::now() < until) {
    }
  });
  std::thread runner([&] {
    const auto until = Clock::now() + 5s;
    while (busy == 0 && Clock::now() < until) {
      io.run_one_for(50ms);
      busy = worker.loadPermille();
    }
    asio::post(io, [&] { worker.leave(place); });
    // The sweep after the last connection left stops the measuring and reports no load.
    const auto quiet = Clock::now() + 5s;
    while (worker.loadPermille() != 0 && Clock::now() < quiet) io.run_one_for(50ms);
  });
  runner.join();
  EXPECT_GT(busy, 0u);
  EXPECT_EQ(worker.loadPermille(), 0u);
}

std::string threadName() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

TEST(WorkerPlacement, ConnectionsToAnIdleServerShareTheFirstFourOfItsWorkers) {
  asio::io_context main;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < 6; ++i) contexts.push_back(std::make_unique<asio::io_context>());
  http::ServerOptions options;
  options.port = "0";
  for (auto& c : contexts) options.workers.push_back(c.get());
  http::Server server(main, options, [](http::Exchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(http::Response{}, "on " + threadName() + " end");
  }, nullptr);
  ASSERT_FALSE(server.listen());
  server.start();
  RunningContexts threads;
  threads.run({&main, contexts[0].get(), contexts[1].get(), contexts[2].get(), contexts[3].get(),
               contexts[4].get(), contexts[5].get()});

  std::vector<RawConnection> connections;
  for (int i = 0; i < 12; ++i) connections.emplace_back(server.boundPort());
  std::set<std::string> answeredOn;
  for (auto& c : connections) {
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string answer = c.read(5s, " end").data;
    const auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    answeredOn.insert(answer.substr(body + 4));
  }
  EXPECT_EQ(answeredOn.size(), 4u);
  connections.clear();
  server.shutdown(Clock::now() + 2s);
  threads.stop();
}

}  // namespace
}  // namespace qs::testing
