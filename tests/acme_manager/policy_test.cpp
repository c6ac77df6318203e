#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "acme/host_policy.h"
#include "acme/renewal.h"

namespace qs::acme {
namespace {

using namespace std::chrono_literals;

TEST(HostPolicy, AllowsOnlyTheDomainOrNoServerName) {
  const HostPolicy policy("Files.Example.ORG.");
  EXPECT_EQ(policy.domain(), "files.example.org");
  struct Case {
    const char* serverName;
    bool allowed;
  };
  for (const Case& c : {Case{"", true}, Case{"files.example.org", true}, Case{"FILES.example.org.", true},
                        Case{"example.org", false}, Case{"www.files.example.org", false},
                        Case{"files.example.org.evil.test", false}, Case{"127.0.0.1", false}})
    EXPECT_EQ(policy.allows(c.serverName), c.allowed) << c.serverName;
}

TEST(HostPolicy, HostHeaderWithoutPort) {
  struct Case {
    const char* header;
    const char* host;
  };
  for (const Case& c : {Case{"Files.Example.org:5002", "files.example.org"}, Case{"files.example.org", "files.example.org"},
                        Case{"files.example.org.:80", "files.example.org"}, Case{"[::1]:8080", "::1"},
                        Case{"[::1]", "::1"}, Case{"::1", "::1"}, Case{"127.0.0.1:80", "127.0.0.1"}, Case{"", ""}})
    EXPECT_EQ(hostWithoutPort(c.header), c.host) << c.header;
}

TEST(HostPolicy, NamesAPublicCaCannotIssueFor) {
  for (const char* refused : {"localhost", "LOCALHOST.", "intranet", "files.test", "a.example", "x.invalid",
                              "printer.local", "app.localhost", "127.0.0.1", "::1", "[::1]", "bad_name.org",
                              "-lead.org", "a..org", ""})
    EXPECT_FALSE(whyNotPubliclyIssuable(refused).empty()) << refused;
  for (const char* issuable : {"files.example.org", "example.com", "xn--bcher-kva.de", "a-b.c-d.io", "OFF.example.net"})
    EXPECT_EQ(whyNotPubliclyIssuable(issuable), "") << issuable;
}

TEST(Renewal, DueOnceAThirdOfTheLifetimeRemains) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
  struct Case {
    std::chrono::seconds lifetime;
    std::chrono::seconds renewAfter;
  };
  for (const Case& c : {Case{90 * 24h, 60 * 24h}, Case{30s, 20s}, Case{21s, 14s}, Case{0s, 0s}}) {
    const Validity v{start, start + c.lifetime};
    EXPECT_EQ(renewalTime(v), start + c.renewAfter) << c.lifetime.count();
  }
  const Validity v{start, start + 90 * 24h};
  EXPECT_FALSE(isCurrent(v, start - 1s));
  EXPECT_TRUE(isCurrent(v, start));
  EXPECT_TRUE(isCurrent(v, start + 90 * 24h - 1s));
  EXPECT_FALSE(isCurrent(v, start + 90 * 24h));
}

TEST(Backoff, DoublesFromAMinuteToAnHourAndClearsOnSuccess) {
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  Backoff b;
  EXPECT_TRUE(b.allows(t0));
  const std::chrono::seconds expected[] = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s, 3600s};
  auto now = t0;
  for (const auto pause : expected) {
    EXPECT_EQ(b.fail(now), pause);
    EXPECT_FALSE(b.allows(now + pause - 1s));
    EXPECT_TRUE(b.allows(now + pause));
    now += pause;
  }
  for (int i = 0; i < 100; ++i) b.fail(now);  // no overflow however many failures
  EXPECT_EQ(b.fail(now), 3600s);
  b.succeed();
  EXPECT_TRUE(b.allows(now));
  EXPECT_EQ(b.fail(now), 60s);
}

TEST(Backoff, RetryAfterLengthensButIsBounded) {
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  Backoff b;
  EXPECT_EQ(b.fail(t0, 10s), 60s);        // shorter than the backoff: the backoff holds
  EXPECT_EQ(b.fail(t0, 2h), 2h);          // longer: the CA's word holds
  EXPECT_EQ(b.fail(t0, 24h * 30), 24h);   // absurd: capped
}

TEST(NextStep, OrdersWhenAskedOrDueAndOtherwiseSleepsUntilTheBackoffEndsOrTheRenewalIsDue) {
  using Kind = NextStep::Kind;
  using std::chrono::nanoseconds;
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const auto issued = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
  const Validity served{issued, issued + 90 * 24h};  // renewal due at issued + 60 days
  const auto renewal = issued + 60 * 24h;
  struct Case {
    const char* name;
    bool hasCertificate;
    std::chrono::system_clock::time_point wall;
    bool asked;
    std::optional<std::chrono::seconds> failedAgo;  // a failed order this long ago: a 60 s backoff from then
    Kind kind;
    std::chrono::steady_clock::duration wait = {};
    bool issuable = true;
  };
  const Case cases[] = {
      {"nothing served, nothing asked", false, issued, false, std::nullopt, Kind::Wait, kLongestSleep},
      {"nothing served, asked", false, issued, true, std::nullopt, Kind::Obtain},
      {"asked during the backoff", false, issued, true, 45s, Kind::BackOff, 15s},
      {"a backoff longer than the longest sleep", false, issued, true, 10s, Kind::BackOff, kLongestSleep},
      {"asked as the backoff ends", false, issued, true, 60s, Kind::Obtain},
      {"a fresh certificate", true, issued + 24h, false, std::nullopt, Kind::Wait, kLongestSleep},
      {"renewal in 10 s", true, renewal - 10s, false, std::nullopt, Kind::Wait, 10s},
      {"renewal in a nanosecond: no busy loop", true, renewal - nanoseconds(1), false, std::nullopt, Kind::Wait, 1ms},
      {"renewal due", true, renewal, false, std::nullopt, Kind::Renew},
      {"renewal due during the backoff", true, renewal, false, 45s, Kind::BackOff, 15s},
      {"expired", true, issued + 90 * 24h, false, std::nullopt, Kind::Renew},
      {"not valid yet: the clock went back", true, issued - 1s, false, std::nullopt, Kind::Renew},
      {"a fresh certificate, asked", true, issued + 24h, true, std::nullopt, Kind::Renew},
      {"a fresh certificate, asked during the backoff", true, issued + 24h, true, 45s, Kind::BackOff, 15s},
      {"the CA never issues for the domain", false, issued, true, std::nullopt, Kind::GiveUp, kLongestSleep, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff backoff;
    if (c.failedAgo) backoff.fail(now - *c.failedAgo);
    const OrderNeed need{c.hasCertificate ? std::optional<Validity>(served) : std::nullopt, c.asked, c.issuable};
    const NextStep step = decideNextStep(need, backoff, now, c.wall);
    EXPECT_EQ(step.kind, c.kind);
    if (c.kind != Kind::Obtain && c.kind != Kind::Renew) {
      EXPECT_EQ(step.wait, c.wait);
    }
  }
}

}  // namespace
}  // namespace qs::acme
