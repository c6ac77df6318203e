#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "protection/protection.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qs::protection::testing {

using namespace std::chrono_literals;
using qs::testing::FakeClock;
using qs::testing::LogCapture;
using qs::testing::TempDir;

// A fresh protection set over a temporary configuration and a fake clock. Jobs that the connection guard
// hands to another task are collected, so a test decides when they run; the guard hands them over from
// whichever thread refused the connection, as the program's io_context would accept them.
struct Fixture {
  TempDir dir;
  ConfigStore config{dir / "config.json"};
  FakeClock clock;
  LogCapture capture{config, clock};
  std::mutex spawnedLock;
  std::vector<std::function<void()>> spawned;
  Protection p{config, clock, capture.log(), [this](std::function<void()> job) {
                 const std::lock_guard hold(spawnedLock);
                 spawned.push_back(std::move(job));
               }};

  void configure(const std::function<void(Config&)>& change) { config.update(change); }
  void runSpawned() {
    std::vector<std::function<void()>> jobs;
    {
      const std::lock_guard hold(spawnedLock);
      jobs.swap(spawned);
    }
    for (auto& job : jobs) job();
  }
  std::vector<std::string> fail2banLines() const { return capture.messages("FAIL2BAN"); }
  std::vector<std::string> warnLines() const { return capture.messages("TLS-WARN"); }
  bool banned(const std::string& ip) { return p.bans.isIPBanned(ip).has_value(); }
  std::size_t infractionHistory(const std::string& ip) {
    auto t = p.bans.tables().lock();
    const auto it = t->infractions.find(ip);
    return it == t->infractions.end() ? 0 : it->second.size();
  }
  bool hasDownloadHistory(const std::string& ip) { return p.bans.tables().lock()->downloadFailures.contains(ip); }
  bool hasRateRecord(const std::string& ip) { return p.rateLimiter.table().lock()->contains(ip); }
  std::int64_t connections(const std::string& ip) {
    auto t = p.connections.table().lock();
    const auto it = t->find(ip);
    return it == t->end() ? 0 : it->second;
  }
};

}  // namespace qs::protection::testing
