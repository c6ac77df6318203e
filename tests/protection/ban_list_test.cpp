#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "metrics/metrics.h"

namespace qs::protection::testing {
namespace {

TEST(BanList, BanHoldsUpToAndIncludingItsEndThenIsRemovedOnLookup) {
  Fixture f;
  f.p.bans.banIP("192.0.2.7", kBanManual, "Manually blocked by administrator", 30min);
  f.clock.advance(30min - 1s);
  EXPECT_TRUE(f.banned("192.0.2.7"));
  f.clock.advance(1s);
  EXPECT_TRUE(f.banned("192.0.2.7"));
  f.clock.advance(1ns);
  EXPECT_FALSE(f.banned("192.0.2.7"));
  EXPECT_FALSE(f.p.bans.tables().lock()->bannedIPs.contains("192.0.2.7"));
}

TEST(BanList, ExpiryFollowsTheMonotonicClockNotTheWallClock) {
  Fixture f;
  f.p.bans.banIP("192.0.2.7", kBanManual, "Manually blocked by administrator", 30min);
  f.clock.setWall(f.clock.wallNow() + 24h);
  EXPECT_TRUE(f.banned("192.0.2.7"));
}

TEST(BanList, NewBanReplacesTheOldOneEvenWhenShorter) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.p.infractions.recordInfraction("192.0.2.7", "Invalid TLS handshake");
  ASSERT_EQ(f.p.bans.isIPBanned("192.0.2.7")->Type, kBanScanner);

  f.p.bans.banIP("192.0.2.7", kBanManual, "Manually blocked by administrator", 5min);
  const auto entry = f.p.bans.isIPBanned("192.0.2.7");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Type, kBanManual);
  EXPECT_EQ(entry->Reason, "Manually blocked by administrator");
  EXPECT_EQ(entry->Infractions, 0);
  EXPECT_EQ(entry->BannedAt, f.clock.wallNow());
  EXPECT_EQ(entry->BannedUntilWall, f.clock.wallNow() + 5min);
  f.clock.advance(5min + 1ns);
  EXPECT_FALSE(f.banned("192.0.2.7"));
}

TEST(BanList, AddressesAreExactTextKeys) {
  Fixture f;
  f.p.bans.banIP("10.0.0.5", kBanManual, "Manually blocked by administrator", 5min);
  EXPECT_TRUE(f.banned("10.0.0.5"));
  EXPECT_FALSE(f.banned("10.0.0.5 "));
}

TEST(BanList, ManualBanIsLoggedWithItsDisplayDuration) {
  Fixture f;
  f.p.bans.banIP("203.0.113.9", kBanManual, "Manually blocked by administrator", 60min);
  EXPECT_THAT(f.fail2banLines(), ::testing::ElementsAre(
                                     "IP 203.0.113.9 blocked for 1 hr [Manual (Admin)]. Reason: Manually blocked by "
                                     "administrator"));
}

TEST(BanList, NoticeNamesKindReasonAndTimeLeft) {
  Fixture f;
  f.p.bans.banIP("192.0.2.7", kBanManual, "Manually blocked by administrator", 60min);
  f.clock.advance(15min);
  const auto entry = f.p.bans.isIPBanned("192.0.2.7");
  ASSERT_TRUE(entry);
  EXPECT_EQ(banNotice(*entry, f.clock.monotonicNow()),
            "IP blocked [Manual (Admin)]: Manually blocked by administrator. Please wait 45 min.");
}

TEST(ProtectionSettings, NonPositiveSettingsFallBackToDefaults) {
  struct Case {
    std::int64_t value;
    bool fallback;
  };
  for (const Case c : {Case{0, true}, Case{-7, true}, Case{1, false}, Case{42, false}}) {
    SCOPED_TRACE(c.value);
    Config cfg;
    cfg.Fail2Ban = {false, c.value, c.value, c.value};
    cfg.RateLimit = {c.value, c.value, c.value};
    cfg.DownloadFailLimit = {c.value, c.value, c.value};
    const auto f2b = fail2BanSettings(cfg);
    const auto rate = rateLimitSettings(cfg);
    const auto dl = downloadFailSettings(cfg);
    EXPECT_FALSE(f2b.enabled);
    const std::int64_t v = c.value;
    EXPECT_EQ(f2b.threshold, c.fallback ? 5 : v);
    EXPECT_EQ(f2b.window, std::chrono::seconds(c.fallback ? 60 : v));
    EXPECT_EQ(f2b.banLength, std::chrono::minutes(c.fallback ? 30 : v));
    EXPECT_EQ(rate.maxRequests, c.fallback ? 3 : v);
    EXPECT_EQ(rate.window, std::chrono::seconds(c.fallback ? 60 : v));
    EXPECT_EQ(rate.blockLength, std::chrono::minutes(c.fallback ? 5 : v));
    EXPECT_EQ(dl.maxAttempts, c.fallback ? 10 : v);
    EXPECT_EQ(dl.window, std::chrono::seconds(c.fallback ? 60 : v));
    EXPECT_EQ(dl.blockLength, std::chrono::minutes(c.fallback ? 5 : v));
  }
}

TEST(ProtectionSettings, HugeLengthsAreTakenAsACenturySoClockReadingsCannotOverflow) {
  Fixture f;
  f.configure([](Config& c) {
    c.Fail2Ban.Threshold = 1;
    c.Fail2Ban.WindowSeconds = std::numeric_limits<std::int64_t>::max();
    c.Fail2Ban.BanDurationMinutes = std::numeric_limits<std::int64_t>::max();
  });
  f.p.infractions.recordInfraction("192.0.2.7", "Invalid TLS handshake");
  EXPECT_THAT(f.fail2banLines(), ::testing::ElementsAre(::testing::StartsWith(
                                     "PROTECTION TRIGGERED: IP 192.0.2.7 automatically blocked for 876600 hr!")));
  f.clock.advance(std::chrono::days(36525));
  EXPECT_TRUE(f.banned("192.0.2.7"));
  f.clock.advance(1ns);
  EXPECT_FALSE(f.banned("192.0.2.7"));
}

TEST(PruneWindow, ATimeExactlyOneWindowOldHasLeftTheWindow) {
  const SteadyTime now{std::chrono::hours(10)};
  std::vector<SteadyTime> times{now - 61s, now - 60s, now - 60s + 1ns, now - 1s};
  pruneWindow(times, now, 60s);
  EXPECT_EQ(times, (std::vector<SteadyTime>{now - 60s + 1ns, now - 1s}));
}

TEST(BanList, EveryBanIsCountedByItsKind) {
  Fixture f;
  const auto& bans = metrics::process().bans;
  using K = metrics::BanKind;
  const std::uint64_t scanner = bans.value(K::Scanner), download = bans.value(K::DownloadLimit),
                      manual = bans.value(K::Manual);
  f.p.bans.banIP("192.0.2.1", kBanManual, "Manually blocked by administrator", 30min);
  for (int i = 0; i < 5; ++i) f.p.infractions.recordInfraction("192.0.2.2", "Invalid TLS handshake");
  for (int i = 0; i < 10; ++i) f.p.downloadFailures.recordDownloadFailure("192.0.2.3");
  EXPECT_EQ(bans.value(K::Manual) - manual, 1u);
  EXPECT_EQ(bans.value(K::Scanner) - scanner, 1u);
  EXPECT_EQ(bans.value(K::DownloadLimit) - download, 1u);
}

}  // namespace
}  // namespace qs::protection::testing
