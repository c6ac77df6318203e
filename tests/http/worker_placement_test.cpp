// Where accepted connections go: a client's connections together on one worker, new clients to the least loaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/server.h"
#include "http/worker_placement.h"
#include "support/raw_connection.h"
#include "support/running_contexts.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const Clock::time_point kNow{std::chrono::hours(1)};

TEST(WorkerPlacement, AClientsConnectionsFillGroupsOnAFewWorkersThenGoRoundThem) {
  http::WorkerPlacement placement;
  std::vector<unsigned> loads(8, 0);
  std::map<std::size_t, unsigned> perWorker;
  const unsigned filled = http::kClientConnectionsPerWorker * http::kWorkersPerClient;
  std::vector<std::size_t> order;
  for (unsigned i = 0; i < filled; ++i) {
    const std::size_t w = placement.place("192.0.2.7", loads, kNow).worker;
    if (perWorker[w]++ == 0) order.push_back(w);
  }
  ASSERT_EQ(perWorker.size(), http::kWorkersPerClient);
  for (const auto& [worker, count] : perWorker) EXPECT_EQ(count, http::kClientConnectionsPerWorker);
  // Every group full: the next ones go round the same workers.
  for (std::size_t i = 0; i < 2 * http::kWorkersPerClient; ++i)
    EXPECT_EQ(placement.place("192.0.2.7", loads, kNow).worker, order[i % order.size()]);

  // A saturated worker is passed over; with all of the client's saturated, it takes another.
  loads[order[0]] = http::kSaturatedPermille;
  for (std::size_t i = 0; i < 2 * http::kWorkersPerClient; ++i)
    EXPECT_NE(placement.place("192.0.2.7", loads, kNow).worker, order[0]);
  for (const std::size_t w : order) loads[w] = 1000;
  const std::size_t spill = placement.place("192.0.2.7", loads, kNow).worker;
  EXPECT_EQ(loads[spill], 0u);
}

TEST(WorkerPlacement, NewClientsGoToTheLeastLoadedWorkerAndTiesGoRoundTheWorkers) {
  http::WorkerPlacement placement;
  // No loads measured yet, as in a burst: sixteen clients over fifteen workers use every one.
  const std::vector<unsigned> idle(15, 0);
  std::set<std::size_t> used;
  for (int i = 0; i < 16; ++i) used.insert(placement.place("198.51.100." + std::to_string(i), idle, kNow).worker);
  EXPECT_EQ(used.size(), 15u);

  // Loads that differ by less than a tenth of a core are alike: a burst after some work still spreads.
  used.clear();
  const std::vector<unsigned> little{30, 10, 50, 0, 20, 60, 40, 70};
  for (int i = 0; i < 8; ++i) used.insert(placement.place("198.51.101." + std::to_string(i), little, kNow).worker);
  EXPECT_EQ(used.size(), 8u);

  // A busy worker gets new clients only once the others have taken as many since the loads were measured.
  const auto later = kNow + 1s;
  const std::vector<unsigned> loads{700, 300, 20, 900};
  EXPECT_EQ(placement.place("203.0.113.1", loads, later).worker, 2u);
  std::map<std::size_t, int> got;
  for (int i = 2; i < 12; ++i) ++got[placement.place("203.0.113." + std::to_string(i), loads, later).worker];
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[3], 0);
  EXPECT_GT(got[2], got[1]);
  // Measured anew, the loads alone count again.
  EXPECT_EQ(placement.place("203.0.114.1", loads, later + 100ms).worker, 2u);
}

TEST(WorkerPlacement, ClientsWithoutOpenConnectionsAreForgotten) {
  http::WorkerPlacement placement;
  const std::vector<unsigned> loads{0, 0};
  const http::ClientShare kept = placement.place("192.0.2.1", loads, kNow).share;
  for (int i = 0; i < 5000; ++i) {
    const http::Placement p = placement.place("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), loads, kNow);
    p.share->fetch_sub(1);  // the connection closed
  }
  EXPECT_LT(placement.clients(), 200u);
  // The client still connected keeps its worker.
  EXPECT_EQ(kept->load(), 1u);
  const std::size_t before = placement.place("192.0.2.1", loads, kNow).worker;
  EXPECT_EQ(placement.place("192.0.2.1", loads, kNow).worker, before);
  EXPECT_EQ(kept->load(), 3u);
}

TEST(WorkerPlacement, AWorkersLoadIsItsThreadsRunningShareWhileItHasConnectionsAndZeroWithout) {
  asio::io_context io;
  http::Worker worker(io);
  http::ConnectionControl control;
  auto owner = std::make_shared<int>(0);
  std::list<http::ConnectionControl*>::iterator place;
  unsigned busy = 0;
  asio::post(io, [&] {
    place = worker.enrol(control, owner);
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

TEST(WorkerPlacement, OneClientsConnectionsShareAWorkerAndOtherClientsSpread) {
  asio::io_context main;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < 6; ++i) contexts.push_back(std::make_unique<asio::io_context>());
  http::ServerOptions options;
  options.port = "0";
  for (auto& c : contexts) options.workers.push_back(c.get());
  http::Server server(main, options, [](http::Exchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(http::Response{}, "on " + threadName() + " end");
  }, nullptr);
  ASSERT_TRUE(server.listen());
  server.start();
  RunningContexts threads;
  threads.run({&main, contexts[0].get(), contexts[1].get(), contexts[2].get(), contexts[3].get(),
               contexts[4].get(), contexts[5].get()});

  auto threadsAnswering = [&](std::vector<RawConnection>& connections) {
    std::set<std::string> seen;
    for (auto& c : connections) {
      c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
      const std::string answer = c.read(5s, " end").data;
      const auto body = answer.find("\r\n\r\n");
      EXPECT_NE(body, std::string::npos) << answer;
      if (body != std::string::npos) seen.insert(answer.substr(body + 4));
    }
    return seen;
  };
  std::vector<RawConnection> oneClient;
  for (int i = 0; i < 12; ++i) oneClient.emplace_back(server.boundPort());
  EXPECT_EQ(threadsAnswering(oneClient).size(), 1u);

  std::vector<RawConnection> otherClients;
  for (int i = 1; i <= 6; ++i) otherClients.emplace_back(server.boundPort(), "127.0.9." + std::to_string(i));
  EXPECT_GT(threadsAnswering(otherClients).size(), 1u);

  oneClient.clear();
  otherClients.clear();
  server.stop(Clock::now() + 2s);
  threads.stop();
}

}  // namespace
}  // namespace qs::testing
