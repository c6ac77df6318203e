/*
 * Checks how repeated bad handshakes, failed downloads and upload requests from one address turn
 * into refusals. Each test builds its own Fixture, feeds events to one limiter of its Protection
 * object and moves the fake clock by hand, so window and block ends are hit exactly and no test
 * sleeps. The infraction counter and the download limiter both end in a ban, read back through the
 * shared ban tables. The rate limiter keeps its own table and blocks only uploads, but it consults
 * the bans first. Expected times are computed from the same clock reading as the event, which is
 * why they can be compared for equality.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace qs::protection::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The expected log lines spell this address out, so a change here has to be made in those strings
// too.
constexpr const char* kIp = "192.0.2.7";

// ---- handshake and connection infractions

TEST(InfractionCounter, FifthInfractionWithinTheWindowBansForThirtyMinutes) {
  Fixture f;
  // Infractions fall at 0, 14, 28 and 42 s and the loop leaves the clock at 56 s. The fifth is
  // therefore still inside the 60 s window that began with the first.
  for (int i = 0; i < 4; ++i) {
    f.p.infractions.recordInfraction(kIp, "Invalid TLS handshake");
    f.clock.advance(14s);
  }
  EXPECT_FALSE(f.banned(kIp));
  EXPECT_THAT(f.fail2banLines(), IsEmpty());

  f.p.infractions.recordInfraction(kIp, "Abrupt handshake termination (EOF)");
  const auto entry = f.p.bans.isIPBanned(kIp);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->IP, kIp);
  EXPECT_EQ(entry->Type, "Fail2Ban (Scanner)");
  // The ban takes its reason from the infraction that reached the threshold, not from the four
  // before it.
  EXPECT_EQ(entry->Reason, "Abrupt handshake termination (EOF)");
  EXPECT_EQ(entry->Infractions, 5);
  EXPECT_EQ(entry->BannedUntil, f.clock.monotonicNow() + 30min);
  // The ban empties the history, so counting starts again from zero while the ban runs.
  EXPECT_EQ(f.infractionHistory(kIp), 0u);
  EXPECT_THAT(f.fail2banLines(),
              ElementsAre("PROTECTION TRIGGERED: IP 192.0.2.7 automatically blocked for 30 min! Reason: 5 "
                          "handshake/connection error(s) in 60s (Abrupt handshake termination (EOF))"));
}

TEST(InfractionCounter, ThresholdOfOneBansAtTheFirstInfraction) {
  Fixture f;
  f.configure([](Config& c) { c.Fail2Ban.Threshold = 1; });
  f.p.infractions.recordInfraction(kIp, "Invalid hostname / SNI scan");
  EXPECT_TRUE(f.banned(kIp));
}

// An infraction exactly 60 s old has already left the window, so each new one finds an empty
// history and the count stays at one.
TEST(InfractionCounter, InfractionsSpacedOneWindowApartNeverAddUp) {
  Fixture f;
  for (int i = 0; i < 20; ++i) {
    f.p.infractions.recordInfraction(kIp, "Invalid TLS handshake");
    f.clock.advance(60s);
  }
  EXPECT_FALSE(f.banned(kIp));
  // The last infraction is itself 60 s old by now but still listed: old times are dropped when the
  // next infraction arrives, not by the passing of time.
  EXPECT_EQ(f.infractionHistory(kIp), 1u);
}

TEST(InfractionCounter, SwitchOffIgnoresInfractionsEntirely) {
  Fixture f;
  f.configure([](Config& c) { c.Fail2Ban.Enabled = false; });
  for (int i = 0; i < 20; ++i) f.p.infractions.recordInfraction(kIp, "Invalid TLS handshake");
  EXPECT_FALSE(f.banned(kIp));
  // Looks for the key itself, because infractionHistory returns 0 for an absent address and for an
  // empty list alike.
  EXPECT_FALSE(f.p.bans.tables().lock()->infractions.contains(kIp));
}

TEST(InfractionCounter, ChangedSettingsApplyAtTheNextInfraction) {
  Fixture f;
  f.p.infractions.recordInfraction(kIp, "Invalid TLS handshake");
  f.p.infractions.recordInfraction(kIp, "Invalid TLS handshake");
  // The two infractions already recorded stay valid under the new settings, so the next one is the
  // third and meets the lowered threshold.
  f.configure([](Config& c) {
    c.Fail2Ban.Threshold = 3;
    c.Fail2Ban.WindowSeconds = 120;
    c.Fail2Ban.BanDurationMinutes = 90;
  });
  f.p.infractions.recordInfraction(kIp, "Invalid TLS handshake");
  const auto entry = f.p.bans.isIPBanned(kIp);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->BannedUntil, f.clock.monotonicNow() + 90min);
  EXPECT_THAT(f.fail2banLines(), ElementsAre("PROTECTION TRIGGERED: IP 192.0.2.7 automatically blocked for 1h 30m! "
                                             "Reason: 3 handshake/connection error(s) in 120s (Invalid TLS handshake)"));
}

// The first five infractions ban and clear the history; five more are needed to reach the
// threshold again. The second ban replaces the first, so it ends 40 minutes after the start of the
// test, not 30.
TEST(InfractionCounter, ReachingTheThresholdWhileBannedRestartsTheBanFromNow) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.p.infractions.recordInfraction(kIp, "Invalid TLS handshake");
  f.clock.advance(10min);
  for (int i = 0; i < 5; ++i) f.p.infractions.recordInfraction(kIp, "HTTP request sent to HTTPS port");
  const auto entry = f.p.bans.isIPBanned(kIp);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->BannedUntil, f.clock.monotonicNow() + 30min);
  EXPECT_EQ(entry->Reason, "HTTP request sent to HTTPS port");
}

// ---- failed downloads

TEST(DownloadFailureLimiter, TenthFailureWithinAMinuteBansForFiveMinutes) {
  Fixture f;
  for (int i = 0; i < 9; ++i) {
    f.p.downloadFailures.recordDownloadFailure(kIp);
    // Nine failures fall at 0 to 48 s and the clock stops at 54 s, so the tenth still has the
    // first one inside its 60 s window.
    f.clock.advance(6s);
  }
  EXPECT_FALSE(f.banned(kIp));
  f.p.downloadFailures.recordDownloadFailure(kIp);
  const auto entry = f.p.bans.isIPBanned(kIp);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Type, "Download-Limit (404)");
  EXPECT_EQ(entry->Reason, "Too many invalid download attempts (10 in 60s)");
  EXPECT_EQ(entry->Infractions, 10);
  EXPECT_EQ(entry->BannedUntil, f.clock.monotonicNow() + 5min);
  EXPECT_FALSE(f.hasDownloadHistory(kIp));
  EXPECT_THAT(f.fail2banLines(),
              ElementsAre("DOWNLOAD PROTECTION TRIGGERED: IP 192.0.2.7 automatically blocked for 5 min! Reason: Too "
                          "many invalid download attempts (10 in 60s)"));
}

// Same edge as for infractions: a failure exactly one window old no longer counts, so even 30 of
// them never reach ten.
TEST(DownloadFailureLimiter, FailuresSpacedOneWindowApartNeverAddUp) {
  Fixture f;
  for (int i = 0; i < 30; ++i) {
    f.p.downloadFailures.recordDownloadFailure(kIp);
    f.clock.advance(60s);
  }
  EXPECT_FALSE(f.banned(kIp));
}

TEST(DownloadFailureLimiter, AfterTheBanTheFullAllowanceIsBack) {
  Fixture f;
  f.configure([](Config& c) { c.DownloadFailLimit.MaxAttempts = 3; });
  for (int i = 0; i < 3; ++i) f.p.downloadFailures.recordDownloadFailure(kIp);
  ASSERT_TRUE(f.banned(kIp));
  // One nanosecond past the five minutes, so the ban is certainly over.
  f.clock.advance(5min + 1ns);
  ASSERT_FALSE(f.banned(kIp));
  // Two failures stay below the limit of three and the third bans. Had the earlier failures
  // survived the ban, the first of these could have banned at once.
  f.p.downloadFailures.recordDownloadFailure(kIp);
  f.p.downloadFailures.recordDownloadFailure(kIp);
  EXPECT_FALSE(f.banned(kIp));
  f.p.downloadFailures.recordDownloadFailure(kIp);
  EXPECT_TRUE(f.banned(kIp));
}

// ---- upload rate limit

TEST(RateLimiter, FourthRequestInsideTheWindowStartsAFiveMinuteBlock) {
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    // The allowed requests fall at 0, 19 and 38 s, and the loop leaves the clock at 57 s.
    const auto d = f.p.rateLimiter.checkRateLimit(kIp);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.message, "");
    f.clock.advance(19s);
  }
  f.clock.advance(2s);  // 59 s after the first
  const auto d = f.p.rateLimiter.checkRateLimit(kIp);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.message, "Rate limit reached: Too many requests. Please wait 5 minutes.");
  EXPECT_EQ(f.p.rateLimiter.table().lock()->at(kIp).blockedUntil, f.clock.monotonicNow() + 5min);
}

// A request during a block is told the whole minutes left plus one: 270 s is 4 + 1 = 5, 40 s is 0
// + 1 = 1, and an exact 120 s is 2 + 1 = 3. Hence 300 s reads as 6, while the request that starts
// the block is told the configured 5.
TEST(RateLimiter, BlockMessageRoundsRemainingMinutesUp) {
  struct Case {
    std::chrono::seconds left;
    const char* message;
  };
  for (const Case& c : {Case{270s, "Rate limit reached: Too many requests. Please wait 5 minutes."},
                        Case{40s, "Rate limit reached: Too many requests. Please wait 1 minute."},
                        Case{120s, "Rate limit reached: Too many requests. Please wait 3 minutes."},
                        Case{300s, "Rate limit reached: Too many requests. Please wait 6 minutes."}}) {
    SCOPED_TRACE(c.message);
    Fixture f;
    for (int i = 0; i < 4; ++i) f.p.rateLimiter.checkRateLimit(kIp);
    // The block began at the current reading, so advancing by five minutes less c.left leaves
    // exactly c.left of it; for 300 s the clock does not move.
    f.clock.advance(5min - c.left);
    const auto d = f.p.rateLimiter.checkRateLimit(kIp);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.message, c.message);
  }
}

TEST(RateLimiter, OneMinuteBlockSaysMinuteInTheSingular) {
  Fixture f;
  f.configure([](Config& c) { c.RateLimit.BlockDurationMinutes = 1; });
  for (int i = 0; i < 3; ++i) f.p.rateLimiter.checkRateLimit(kIp);
  EXPECT_EQ(f.p.rateLimiter.checkRateLimit(kIp).message,
            "Rate limit reached: Too many requests. Please wait 1 minute.");
}

TEST(RateLimiter, RequestsRefusedDuringABlockAreNotCounted) {
  Fixture f;
  for (int i = 0; i < 4; ++i) f.p.rateLimiter.checkRateLimit(kIp);
  // Ten refusals take 200 s of the 300 s block. None of them may push its end back, or the request
  // after the remaining 100 s would still be refused.
  for (int i = 0; i < 10; ++i) {
    f.clock.advance(20s);
    EXPECT_FALSE(f.p.rateLimiter.checkRateLimit(kIp).allowed);
  }
  f.clock.advance(100s);  // exactly at the block's end it is over
  // The list was emptied when the block began: the whole allowance is available at once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.p.rateLimiter.checkRateLimit(kIp).allowed);
  EXPECT_FALSE(f.p.rateLimiter.checkRateLimit(kIp).allowed);
}

TEST(RateLimiter, ARequestExactlyOneWindowLaterNoLongerCountsTheEarlierOne) {
  Fixture f;
  EXPECT_TRUE(f.p.rateLimiter.checkRateLimit(kIp).allowed);
  f.clock.advance(1s);
  EXPECT_TRUE(f.p.rateLimiter.checkRateLimit(kIp).allowed);
  EXPECT_TRUE(f.p.rateLimiter.checkRateLimit(kIp).allowed);
  f.clock.advance(59s);  // exactly 60 s after the first
  // The request at 0 s has dropped out, while the two at 1 s are 59 s old and still count. This
  // one makes three, so the next is the fourth and is refused.
  EXPECT_TRUE(f.p.rateLimiter.checkRateLimit(kIp).allowed);
  EXPECT_FALSE(f.p.rateLimiter.checkRateLimit(kIp).allowed);
}

// The ban is looked up before the request is counted, so a banned address leaves no entry in the
// rate table.
TEST(RateLimiter, BannedAddressGetsTheBanNoticeAndNoRecord) {
  Fixture f;
  f.p.bans.banIP(kIp, kBanManual, "Manually blocked by administrator", 60min);
  const auto d = f.p.rateLimiter.checkRateLimit(kIp);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.message, "IP blocked [Manual (Admin)]: Manually blocked by administrator. Please wait 1 hr.");
  EXPECT_FALSE(f.hasRateRecord(kIp));
}

// An upload block is not a ban: the connection guard still admits the address, which can go on to
// use everything but uploads.
TEST(RateLimiter, ABlockedAddressCanStillConnect) {
  Fixture f;
  for (int i = 0; i < 4; ++i) f.p.rateLimiter.checkRateLimit(kIp);
  EXPECT_TRUE(f.p.connections.trackConnOpen(kIp));
}

}  // namespace
}  // namespace qs::protection::testing
