#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "support/blocking_console.h"

namespace qs::protection::testing {
namespace {

constexpr int kThreads = 8;

template <class Body>
void runThreads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
}

TEST(ProtectionConcurrency, GuardNeverAdmitsMoreThanTheCapAndEveryCloseUncounts) {
  Fixture f;
  f.configure([](Config& c) { c.Fail2Ban.Enabled = false; });  // keep the address admissible throughout
  auto admit = f.p.connections.admission();
  std::atomic<int> admitted{0};
  std::atomic<int> peak{0};
  runThreads([&](int) {
    for (int i = 0; i < 300; ++i) {
      std::vector<http::ConnectionTicket> held;
      for (int k = 0; k < 3; ++k) {
        if (auto t = admit("192.0.2.7")) {
          held.push_back(std::move(*t));
          const int now = ++admitted;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
        }
      }
      admitted -= static_cast<int>(held.size());
    }
  });
  EXPECT_LE(peak.load(), 15);
  EXPECT_TRUE(f.p.connections.table().lock()->empty());
}

TEST(ProtectionConcurrency, OverCapInfractionsRecordedConcurrentlyEndInOneBan) {
  Fixture f;
  // Jobs run inline here, on the refusing thread, so they contend for the ban lock with each other.
  Protection p{f.config, f.clock, f.capture.log(), [](std::function<void()> job) { job(); }};
  std::vector<http::ConnectionTicket> open;
  auto admit = p.connections.admission();
  for (int i = 0; i < 15; ++i) open.push_back(std::move(*admit("192.0.2.7")));
  std::atomic<int> refused{0};
  runThreads([&](int) {
    for (int i = 0; i < 50; ++i)
      if (!admit("192.0.2.7")) ++refused;
  });
  EXPECT_EQ(refused.load(), kThreads * 50);
  EXPECT_TRUE(p.bans.isIPBanned("192.0.2.7"));
  // Five over-cap refusals ban. Refusals that passed the ban check just before the ban was stored still count
  // (counting never looks at the ban list), so a second full window may renew the ban; each line is whole.
  const auto lines = f.fail2banLines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(kThreads * 50 / 5));
  for (const auto& line : lines) EXPECT_EQ(line, lines.front());
  open.clear();
  EXPECT_TRUE(p.connections.table().lock()->empty());
}

TEST(ProtectionConcurrency, RateLimiterAdmitsExactlyTheMaximumUnderContention) {
  Fixture f;
  std::atomic<int> allowed{0};
  runThreads([&](int) {
    for (int i = 0; i < 100; ++i)
      if (f.p.rateLimiter.checkRateLimit("192.0.2.7").allowed) ++allowed;
  });
  EXPECT_EQ(allowed.load(), 3);
}

TEST(ProtectionConcurrency, EveryTenthDownloadFailureBansExactlyOnce) {
  Fixture f;
  runThreads([&](int) {
    for (int i = 0; i < 25; ++i) f.p.downloadFailures.recordDownloadFailure("192.0.2.7");
  });
  // 200 failures at one instant: twenty full histories, each ending in its own ban.
  EXPECT_EQ(f.fail2banLines().size(), 20u);
  EXPECT_FALSE(f.hasDownloadHistory("192.0.2.7"));
}

TEST(ProtectionConcurrency, BanLinesAreWrittenWithoutHoldingTheTablesLock) {
  struct Case {
    const char* name;
    std::string ip;
    std::function<void(Protection&, const std::string&)> ban;
  };
  const Case cases[] = {
      {"manual ban", "192.0.2.1",
       [](Protection& p, const std::string& ip) { p.bans.banIP(ip, kBanManual, "Manually blocked", 1h); }},
      {"failed downloads", "192.0.2.2",
       [](Protection& p, const std::string& ip) {
         for (int i = 0; i < 10; ++i) p.downloadFailures.recordDownloadFailure(ip);
       }},
      {"handshake infractions", "192.0.2.3",
       [](Protection& p, const std::string& ip) {
         for (int i = 0; i < 5; ++i) p.infractions.recordInfraction(ip, "Invalid TLS handshake");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ConfigStore config{dir / "config.json"};
    FakeClock clock;
    qs::testing::BlockingConsole console(config, clock);
    Protection p{config, clock, console.log(), [](std::function<void()> job) { job(); }};
    console.holdLinesWith("[FAIL2BAN ]");
    std::thread banning([&] { c.ban(p, c.ip); });
    ASSERT_TRUE(console.waitUntilHeld());
    // The accept path's lookup goes on while the ban's line is still being written.
    EXPECT_TRUE(qs::testing::finishesWhileHeld([&] { EXPECT_TRUE(p.bans.isIPBanned(c.ip)); }, console));
    banning.join();
  }
}

}  // namespace
}  // namespace qs::protection::testing
