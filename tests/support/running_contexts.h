#pragma once
// The threads of an in-process server's io_contexts: each context runs on its own thread, kept running while it
// has nothing to do, until stop(). The server is shut down first, so every context then runs out of work.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <initializer_list>
#include <thread>
#include <vector>

namespace qs::testing {

class RunningContexts {
 public:
  RunningContexts() = default;
  RunningContexts(const RunningContexts&) = delete;
  RunningContexts& operator=(const RunningContexts&) = delete;
  ~RunningContexts() { stop(); }

  void run(std::initializer_list<boost::asio::io_context*> contexts) {
    for (boost::asio::io_context* io : contexts) {
      guards_.push_back(boost::asio::make_work_guard(*io));
      threads_.emplace_back([io] { io->run(); });
    }
  }
  void stop() {
    for (auto& guard : guards_) guard.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace qs::testing
