#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace qs::protection::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kIp = "192.0.2.7";

std::vector<http::ConnectionTicket> openMany(Fixture& f, int n, const std::string& ip = kIp) {
  auto admit = f.p.connections.admission();
  std::vector<http::ConnectionTicket> tickets;
  for (int i = 0; i < n; ++i) {
    auto t = admit(ip);
    EXPECT_TRUE(t) << "connection " << i + 1;
    if (t) tickets.push_back(std::move(*t));
  }
  return tickets;
}

TEST(ConnectionGuard, SixteenthConnectionIsRefusedAndCountsAsInfraction) {
  Fixture f;
  auto open = openMany(f, 15);
  EXPECT_FALSE(f.p.connections.admission()(kIp));
  EXPECT_EQ(f.connections(kIp), 15);
  // The infraction is recorded by a separate job, not in the accept path.
  ASSERT_EQ(f.spawned.size(), 1u);
  EXPECT_EQ(f.infractionHistory(kIp), 0u);
  f.runSpawned();
  EXPECT_EQ(f.infractionHistory(kIp), 1u);
}

TEST(ConnectionGuard, FiveRefusalsOverTheCapBanTheAddress) {
  Fixture f;
  auto open = openMany(f, 15);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.p.connections.trackConnOpen(kIp));
  f.runSpawned();
  const auto entry = f.p.bans.isIPBanned(kIp);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Reason, "Connection limit exceeded (15 concurrent sockets)");
  EXPECT_EQ(entry->BannedUntil, f.clock.monotonicNow() + 30min);
  EXPECT_THAT(f.fail2banLines(),
              ElementsAre("PROTECTION TRIGGERED: IP 192.0.2.7 automatically blocked for 30 min! Reason: 5 "
                          "handshake/connection error(s) in 60s (Connection limit exceeded (15 concurrent sockets))"));
}

TEST(ConnectionGuard, ClosingOneOfFifteenAdmitsTheNext) {
  Fixture f;
  auto open = openMany(f, 15);
  open.front().reset();
  EXPECT_EQ(f.connections(kIp), 14);
  EXPECT_TRUE(f.p.connections.admission()(kIp));
  EXPECT_THAT(f.spawned, IsEmpty());
}

TEST(ConnectionGuard, BannedAddressIsRefusedWithoutInfractionOrLogLine) {
  Fixture f;
  f.p.bans.banIP(kIp, kBanManual, "Manually blocked by administrator", 5min);
  f.capture.clear();
  EXPECT_FALSE(f.p.connections.admission()(kIp));
  EXPECT_THAT(f.spawned, IsEmpty());
  EXPECT_FALSE(f.p.connections.table().lock()->contains(kIp));
  EXPECT_EQ(f.capture.text(), "");
}

TEST(ConnectionGuard, ATicketUncountsExactlyOnce) {
  Fixture f;
  auto open = openMany(f, 2);
  http::ConnectionTicket moved = std::move(open[0]);
  open[0].reset();  // moved-from: nothing to release
  moved.reset();
  moved.reset();
  EXPECT_EQ(f.connections(kIp), 1);
  open.clear();
  EXPECT_FALSE(f.p.connections.table().lock()->contains(kIp));
}

TEST(ConnectionGuard, OneCapCoversEveryListener) {
  Fixture f;
  auto plain = f.p.connections.admission();
  auto tls = f.p.connections.admission();
  std::vector<http::ConnectionTicket> open;
  for (int i = 0; i < 15; ++i) open.push_back(std::move(*(i % 2 ? plain : tls)(kIp)));
  EXPECT_FALSE(plain(kIp));
  EXPECT_FALSE(tls(kIp));
  EXPECT_TRUE(plain("192.0.2.8"));
}

TEST(ConnectionGuard, ConnectionsOpenAcrossAResetNeverDriveTheCountBelowZero) {
  Fixture f;
  auto open = openMany(f, 3);
  f.p.connections.table().lock()->clear();  // what unblocking all does while connections are open
  auto fresh = openMany(f, 1);
  open.clear();
  EXPECT_FALSE(f.p.connections.table().lock()->contains(kIp));
  EXPECT_TRUE(f.p.connections.trackConnOpen(kIp));
  EXPECT_EQ(f.connections(kIp), 1);
}

}  // namespace
}  // namespace qs::protection::testing
