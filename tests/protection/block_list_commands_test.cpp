#include "protection/block_list_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/format.h"
#include "fixture.h"

namespace qs::protection::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kEquals(100, '=');
const std::string kDashes(100, '-');
const std::string kTitle = std::string(28, ' ') + "BLOCKED IP ADDRESSES (FAIL2BAN & RATE LIMIT)";

void putBan(Fixture& f, const std::string& ip, const BanType& type, const std::string& reason,
            std::chrono::nanoseconds left) {
  const auto now = f.clock.monotonicNow();
  const auto wall = f.clock.wallNow();
  f.p.bans.tables().lock()->bannedIPs[ip] =
      BannedEntry{ip, type, reason, now + left, wall, 0, wall + std::chrono::duration_cast<WallTime::duration>(left)};
}

void rateBlock(Fixture& f, const std::string& ip) {
  for (int i = 0; i < 4; ++i) f.p.rateLimiter.checkRateLimit(ip);
}

std::string until(Fixture& f, std::chrono::nanoseconds left) {
  return localDateTime(f.clock.wallNow() + std::chrono::duration_cast<WallTime::duration>(left)).substr(11);
}

// ---- the view

TEST(BlockedView, WithNothingRefusedShowsTheInformationLine) {
  Fixture f;
  putBan(f, "192.0.2.1", kBanManual, "Manually blocked by administrator", -1s);  // expired, still stored
  EXPECT_EQ(displayBlockedIPs(f.p, f.clock), "\n" + kEquals + "\n" + kTitle + "\n" + kEquals +
                                                 "\n [INFO] No IP addresses are currently blocked.\n" + kEquals +
                                                 "\n\n");
  EXPECT_TRUE(f.p.bans.tables().lock()->bannedIPs.contains("192.0.2.1"));
}

TEST(BlockedView, ListsBansAndUploadBlocksInTextOrder) {
  Fixture f;
  putBan(f, "10.0.0.9", kBanManual, "Manually blocked by administrator", 4min + 5900ms);
  putBan(f, "10.0.0.10", kBanScanner, "Invalid hostname / SNI scan", 59900ms);
  putBan(f, "10.0.0.11", kBanScanner, "Invalid TLS handshake", 0ns);  // ends now: not listed
  rateBlock(f, "192.0.2.50");

  const std::string header = sformat(" %-4s | %-18s | %-20s | %-28s | %-10s | %s\n", "No.", "IP Address", "Type",
                                     "Reason", "Until", "Remaining");
  const std::string expected =
      "\n" + kEquals + "\n" + kTitle + "\n" + kEquals + "\n" + " Number of blocked IPs: 3\n" + kDashes + "\n" +
      header + kDashes + "\n" +
      " 1    | 10.0.0.10          | Fail2Ban (Scanner)   | Invalid hostname / SNI scan  | " + until(f, 59900ms) +
      "   | 0 min 59 sec\n" +
      " 2    | 10.0.0.9           | Manual (Admin)       | Manually blocked by admin... | " +
      until(f, 4min + 5900ms) + "   | 4 min 05 sec\n" +
      " 3    | 192.0.2.50         | Upload-Limit (HTTP)  | Too many HTTP requests (r... | " + until(f, 5min) +
      "   | 5 min 00 sec\n" + kEquals + "\n" +
      " Commands: 'ban <IP> [minutes]', 'unblock <IP>' or 'unblock all'\n" + kEquals + "\n\n";
  EXPECT_EQ(displayBlockedIPs(f.p, f.clock), expected);
}

TEST(BlockedView, AnAddressWithBanAndUploadBlockIsListedOnceWithItsBan) {
  Fixture f;
  rateBlock(f, "192.0.2.7");
  f.p.bans.banIP("192.0.2.7", kBanManual, "Manually blocked by administrator", 60min);
  const std::string view = displayBlockedIPs(f.p, f.clock);
  EXPECT_THAT(view, HasSubstr(" Number of blocked IPs: 1\n"));
  EXPECT_THAT(view, HasSubstr("| Manual (Admin)       |"));
  EXPECT_THAT(view, ::testing::Not(HasSubstr("Upload-Limit")));
}

TEST(BlockedView, WideAddressesPushTheLineRight) {
  Fixture f;
  putBan(f, "2001:db8:ffff:ffff:ffff::1", kBanManual, "Manually blocked by administrator", 60min);
  EXPECT_THAT(displayBlockedIPs(f.p, f.clock), HasSubstr(" 1    | 2001:db8:ffff:ffff:ffff::1 | Manual (Admin) "));
}

// ---- manual ban

TEST(BanCommand, MinutesDefaultToSixtyUnlessAPositiveWholeNumberFollows) {
  struct Case {
    const char* args;
    std::chrono::minutes length;
    const char* shown;
  };
  for (const Case& c : {Case{"10.0.0.1", 60min, "1 hr"}, Case{"10.0.0.1 90", 90min, "1h 30m"},
                        Case{"  10.0.0.1\t15 extra words", 15min, "15 min"}, Case{"10.0.0.1 soon", 60min, "1 hr"},
                        Case{"10.0.0.1 0", 60min, "1 hr"}, Case{"10.0.0.1 -5", 60min, "1 hr"},
                        Case{"10.0.0.1 1.5", 60min, "1 hr"},
                        // The console's white space: a no-break space or an em space separates words too.
                        Case{"10.0.0.1\u00A030", 30min, "30 min"}, Case{"\u200310.0.0.1\u2003\u00A045\u00A0", 45min, "45 min"},
                        Case{"10.0.0.1 99999999999999999999", std::chrono::minutes(36525LL * 24 * 60),
                             "876600 hr"}}) {
    SCOPED_TRACE(c.args);
    Fixture f;
    const auto r = handleBanCommand(f.p, ConsoleLine(c.args).words());
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, std::string("IP 10.0.0.1 successfully blocked for ") + c.shown + ".");
    const auto entry = f.p.bans.isIPBanned("10.0.0.1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Type, "Manual (Admin)");
    EXPECT_EQ(entry->Reason, "Manually blocked by administrator");
    EXPECT_EQ(entry->BannedUntil, f.clock.monotonicNow() + c.length);
    EXPECT_THAT(f.fail2banLines(), ElementsAre(std::string("IP 10.0.0.1 blocked for ") + c.shown +
                                               " [Manual (Admin)]. Reason: Manually blocked by administrator"));
  }
}

TEST(BanCommand, WithoutAnAddressAnswersUsageAndChangesNothing) {
  for (const char* args : {"", "   \t", "\u00A0\u3000"}) {
    Fixture f;
    const auto r = handleBanCommand(f.p, ConsoleLine(args).words());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "No IP address specified. Usage: 'ban <IP> [duration in minutes]'");
    EXPECT_THAT(f.p.bans.tables().lock()->bannedIPs, IsEmpty());
    EXPECT_EQ(f.capture.text(), "");
  }
}

TEST(BanCommand, ConsoleTextIsFramedByOutcome) {
  Fixture f;
  EXPECT_EQ(banCommandText(f.p, ConsoleLine("10.0.0.1 30").words()),
            "\n[SUCCESS] IP 10.0.0.1 successfully blocked for 30 min.\n\n");
  EXPECT_EQ(banCommandText(f.p, ConsoleLine("").words()),
            "\n[INFO] No IP address specified. Usage: 'ban <IP> [duration in minutes]'\n\n");
}

// ---- lifting one address

TEST(UnblockIP, LiftsAnExpiredButStoredBanAndItsHistories) {
  Fixture f;
  putBan(f, "192.0.2.7", kBanManual, "Manually blocked by administrator", -1min);
  f.p.infractions.recordInfraction("192.0.2.7", "Invalid TLS handshake");
  f.p.downloadFailures.recordDownloadFailure("192.0.2.7");
  f.capture.clear();

  const auto r = unblockIP(f.p, f.clock, f.capture.log(), " 192.0.2.7 ");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "IP address 192.0.2.7 was successfully unblocked.");
  EXPECT_THAT(f.fail2banLines(), ElementsAre("MANUAL: Block for IP 192.0.2.7 removed."));
  EXPECT_FALSE(f.p.bans.tables().lock()->bannedIPs.contains("192.0.2.7"));
  EXPECT_EQ(f.infractionHistory("192.0.2.7"), 0u);
  EXPECT_FALSE(f.hasDownloadHistory("192.0.2.7"));
}

TEST(UnblockIP, ADownloadHistoryAloneIsNotABlockButIsClearedWithTheConnectionCount) {
  Fixture f;
  f.p.downloadFailures.recordDownloadFailure("192.0.2.7");
  ASSERT_TRUE(f.p.connections.trackConnOpen("192.0.2.7"));
  const auto r = unblockIP(f.p, f.clock, f.capture.log(), "192.0.2.7");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "The IP address 192.0.2.7 is not currently blocked.");
  EXPECT_FALSE(f.hasDownloadHistory("192.0.2.7"));
  EXPECT_EQ(f.connections("192.0.2.7"), 0);
  EXPECT_THAT(f.fail2banLines(), IsEmpty());
}

TEST(UnblockIP, AnEndedUploadBlockIsNotABlockButItsRecordGoes) {
  Fixture f;
  rateBlock(f, "192.0.2.7");
  f.clock.advance(5min);
  EXPECT_EQ(unblockIP(f.p, f.clock, f.capture.log(), "192.0.2.7").message,
            "The IP address 192.0.2.7 is not currently blocked.");
  EXPECT_FALSE(f.hasRateRecord("192.0.2.7"));
}

TEST(UnblockIP, AnUploadBlockInForceIsLifted) {
  Fixture f;
  rateBlock(f, "192.0.2.7");
  EXPECT_TRUE(unblockIP(f.p, f.clock, f.capture.log(), "192.0.2.7").success);
  EXPECT_TRUE(f.p.rateLimiter.checkRateLimit("192.0.2.7").allowed);
}

TEST(UnblockIP, AnInfractionHistoryWithoutABanStaysInPlace) {
  Fixture f;
  f.p.infractions.recordInfraction("192.0.2.7", "Invalid TLS handshake");
  EXPECT_FALSE(unblockIP(f.p, f.clock, f.capture.log(), "192.0.2.7").success);
  EXPECT_EQ(f.infractionHistory("192.0.2.7"), 1u);
}

TEST(UnblockIP, WithoutAnAddressAnswersUsage) {
  Fixture f;
  const auto r = unblockIP(f.p, f.clock, f.capture.log(), " \t ");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "No IP address specified. Usage: 'unblock <IP>'");
}

// ---- lifting everything

TEST(UnblockAll, CountsRefusalsInForceAndEmptiesEveryTable) {
  Fixture f;
  f.p.bans.banIP("192.0.2.1", kBanManual, "Manually blocked by administrator", 60min);
  putBan(f, "192.0.2.2", kBanManual, "Manually blocked by administrator", -1s);  // expired: not counted
  rateBlock(f, "192.0.2.3");
  rateBlock(f, "192.0.2.1");  // refused by its ban: no record
  f.p.rateLimiter.checkRateLimit("192.0.2.4");  // a record without a block: not counted
  f.p.infractions.recordInfraction("192.0.2.5", "Invalid TLS handshake");
  f.p.downloadFailures.recordDownloadFailure("192.0.2.6");
  ASSERT_TRUE(f.p.connections.trackConnOpen("192.0.2.7"));
  f.capture.clear();

  EXPECT_EQ(unblockAllIPs(f.p, f.clock, f.capture.log()), 2);
  EXPECT_THAT(f.fail2banLines(), ElementsAre("MANUAL: All IP blocks removed (2 IP(s) unblocked)."));
  {
    auto t = f.p.bans.tables().lock();
    EXPECT_THAT(t->bannedIPs, IsEmpty());
    EXPECT_THAT(t->infractions, IsEmpty());
    EXPECT_THAT(t->downloadFailures, IsEmpty());
  }
  EXPECT_THAT(*f.p.rateLimiter.table().lock(), IsEmpty());
  EXPECT_THAT(*f.p.connections.table().lock(), IsEmpty());
}

TEST(UnblockCommand, AllWordsLiftEverythingAndOtherTextLiftsOneAddress) {
  for (const char* args : {"all", "ALL", "alle", "Alle IPs"}) {
    SCOPED_TRACE(args);
    Fixture f;
    f.p.bans.banIP("192.0.2.1", kBanManual, "Manually blocked by administrator", 60min);
    EXPECT_EQ(unblockCommandText(f.p, f.clock, f.capture.log(), ConsoleLine(args).after(0)),
              "\n[SUCCESS] All IP blocks have been removed: 1 IP(s) unblocked.\n\n");
  }
  Fixture f;
  f.p.bans.banIP("192.0.2.1", kBanManual, "Manually blocked by administrator", 60min);
  EXPECT_EQ(unblockCommandText(f.p, f.clock, f.capture.log(), ConsoleLine("192.0.2.1").after(0)),
            "\n[SUCCESS] IP address 192.0.2.1 was successfully unblocked.\n\n");
  EXPECT_EQ(unblockCommandText(f.p, f.clock, f.capture.log(), ConsoleLine("192.0.2.1").after(0)),
            "\n[INFO] The IP address 192.0.2.1 is not currently blocked.\n\n");
  EXPECT_EQ(unblockAllCommandText(f.p, f.clock, f.capture.log()),
            "\n[SUCCESS] All IP blocks have been removed: 0 IP(s) unblocked.\n\n");
}

TEST(BlockedView, AddressesFromForwardingHeadersAreEscaped) {
  Fixture f;
  const std::string forged = "203.0.113.9\xc2\x9b" "2J";
  for (int i = 0; i < 10; ++i) f.p.downloadFailures.recordDownloadFailure(forged);
  ASSERT_TRUE(f.banned(forged));
  const std::string view = displayBlockedIPs(f.p, f.clock);
  EXPECT_THAT(view, ::testing::HasSubstr(" | 203.0.113.9\\xc2\\x9b" "2J "));
  EXPECT_EQ(view.find("\xc2\x9b"), std::string::npos);
}

}  // namespace
}  // namespace qs::protection::testing
