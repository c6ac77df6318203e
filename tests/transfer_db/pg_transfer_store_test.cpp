#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/config.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "pg_suite.h"
#include "support/postgres.h"
#include "support/temp_dir.h"
#include "transfer_db/pg_pool.h"
#include "transfer_db/pg_transfer_store.h"

namespace qs::transfer::testing {
namespace {

using namespace std::chrono_literals;
using qs::testing::FakeClock;
using qs::testing::LogCapture;
using qs::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

class PgStore : public PgSuite {
 protected:
  std::unique_ptr<PgTransferStore> makeStore(std::string uri = {}) {
    PgStoreSettings settings;
    settings.uri = uri.empty() ? uri_ : uri;
    settings.uploads = dir_ / "uploads";
    settings.firstRetry = 200ms;
    return std::make_unique<PgTransferStore>(settings, capture_.log());
  }
  // Moves a transfer's upload time back by age as the database measures it.
  void age(const std::string& diskFilename, const std::string& interval) {
    server_->sql(database_, "UPDATE qs_transfers SET upload_time = now() - interval '" + interval +
                                "' WHERE disk_filename = '" + diskFilename + "'");
  }
  static FileEntry entry(const std::string& name, std::int64_t size = 5) {
    return FileEntry{name, std::chrono::system_clock::now(), size, "192.0.2.7"};
  }

  TempDir dir_;
  FakeClock clock_;
  ConfigStore config_{dir_ / "config.json"};
  LogCapture capture_{config_, clock_};
};

TEST_F(PgStore, RecordsLooksUpAndDeletesOnlyTheTransferThatWasSent) {
  auto store = makeStore();
  ASSERT_TRUE(store->open());
  // Tokens that a text key or careless quoting would break: 4 KiB (beyond a btree entry), quotes, non-ASCII.
  for (const std::string& token :
       {std::string(4096, 'k'), std::string("it's a \"token\" \\ ; DROP TABLE qs_transfers; --"),
        std::string("Grüße-🙂-token")}) {
    SCOPED_TRACE(token.substr(0, 40));
    const auto recorded = store->record(token, entry("transfer_a", 7));
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->recorded);

    const auto found = store->lookup(token);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->DiskFilename, "transfer_a");
    EXPECT_EQ((*found)->FileSize, 7);
    EXPECT_EQ((*found)->RemoteIP, "192.0.2.7");
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - (*found)->UploadTime), 1min);
    EXPECT_FALSE(store->lookup(token + "x")->has_value());

    // A transfer that has since taken the token over is not the one that was sent.
    EXPECT_FALSE(*store->removeIfNames(token, "transfer_other"));
    EXPECT_TRUE(store->lookup(token)->has_value());
    EXPECT_TRUE(*store->removeIfNames(token, "transfer_a"));
    EXPECT_FALSE(*store->removeIfNames(token, "transfer_a"));
    EXPECT_FALSE(store->lookup(token)->has_value());
  }
}

TEST_F(PgStore, ATransferHoldsItsTokenFor24HoursByTheDatabaseClock) {
  struct Case {
    std::string age;
    bool holds;
  };
  auto store = makeStore();
  ASSERT_TRUE(store->open());
  // Each statement measures against its own now(): a second covers the time between the update and it.
  int n = 0;
  for (const Case& c : {Case{"23 hours 59 minutes 59 seconds", true}, Case{"24 hours 1 second", false}}) {
    SCOPED_TRACE(c.age);
    const std::string tag = std::to_string(++n);

    // The check before the body is stored. A clock far off on this server changes nothing.
    const std::string checked = "checked-token-" + tag;
    ASSERT_TRUE(store->record(checked, entry("transfer_checked_" + tag))->recorded);
    age("transfer_checked_" + tag, c.age);
    const auto check = store->checkConflict(checked, std::chrono::system_clock::now() + 100h);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->holder.has_value(), c.holds);
    EXPECT_EQ(check->releasedFile, c.holds ? std::nullopt : std::optional<std::string>("transfer_checked_" + tag));
    EXPECT_EQ(store->lookup(checked)->has_value(), c.holds);

    // The record applies the same rule, for an upload whose check passed before another took the token.
    const std::string raced = "raced-token-" + tag;
    ASSERT_TRUE(store->record(raced, entry("transfer_first_" + tag))->recorded);
    age("transfer_first_" + tag, c.age);
    const auto second = store->record(raced, entry("transfer_second_" + tag));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->recorded, !c.holds);
    if (c.holds) {
      ASSERT_TRUE(second->holder);
      EXPECT_EQ(second->holder->DiskFilename, "transfer_first_" + tag);
      EXPECT_EQ((*store->lookup(raced))->DiskFilename, "transfer_first_" + tag);
    } else {
      EXPECT_EQ(second->releasedFile, std::optional<std::string>("transfer_first_" + tag));
      EXPECT_EQ((*store->lookup(raced))->DiskFilename, "transfer_second_" + tag);
    }
  }
}

TEST_F(PgStore, ConcurrentRecordsOfOneTokenLeaveExactlyOneTransfer) {
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<PgTransferStore>> stores;
  for (int i = 0; i < kWriters; ++i) stores.push_back(makeStore());
  std::atomic<int> recorded{0}, refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      const auto r = stores[i]->record("shared-token", entry("transfer_" + std::to_string(i)));
      if (r && r->recorded) ++recorded;
      if (r && !r->recorded) ++refused;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(recorded.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  EXPECT_THAT(*stores[0]->referencedNames(), SizeIs(1));
}

TEST_F(PgStore, TwoServersExpiringAtOnceTakeEachTransferExactlyOnce) {
  auto a = makeStore();
  auto b = makeStore();
  ASSERT_TRUE(a->open());
  ASSERT_TRUE(b->open());
  constexpr int kExpired = 300;
  server_->sql(database_,
               "INSERT INTO qs_transfers (token_hash, token, disk_filename, upload_time, file_size, remote_ip) "
               "SELECT sha256(('old-' || i)::bytea), 'old-' || i, 'transfer_old_' || i, "
               "now() - interval '25 hours', i, '192.0.2.7' FROM generate_series(1, " +
                   std::to_string(kExpired) + ") AS i");
  ASSERT_TRUE(a->record("young-token", entry("transfer_young"))->recorded);

  std::vector<ExpiredTransfer> fromA, fromB;
  std::thread ta([&] { fromA = a->takeExpired(std::chrono::system_clock::now()).value(); });
  std::thread tb([&] { fromB = b->takeExpired(std::chrono::system_clock::now()).value(); });
  ta.join();
  tb.join();

  std::multiset<std::string> taken;
  for (const auto& t : fromA) taken.insert(t.entry.DiskFilename);
  for (const auto& t : fromB) taken.insert(t.entry.DiskFilename);
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kExpired));
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), static_cast<std::size_t>(kExpired));
  for (const auto& t : fromA) {
    EXPECT_GT(t.age, 24h);
    EXPECT_EQ(t.token, "old-" + t.entry.DiskFilename.substr(std::string("transfer_old_").size()));
  }
  EXPECT_THAT(*a->referencedNames(), ElementsAre("transfer_young"));
}

TEST_F(PgStore, RowsNamingAnythingButAPayloadFileAreNeverHandedOut) {
  auto store = makeStore();
  ASSERT_TRUE(store->open());
  server_->sql(database_,
               "INSERT INTO qs_transfers (token_hash, token, disk_filename, upload_time, file_size, remote_ip) VALUES "
               "(sha256('a'::bytea), 'a', '../../etc/passwd', now() - interval '25 hours', 1, 'x'), "
               "(sha256('b'::bytea), 'b', 'transfer_x/../../etc', now(), 1, 'x')");
  EXPECT_FALSE(store->lookup("b")->has_value());
  EXPECT_THAT(*store->listAll(), IsEmpty());
  EXPECT_THAT(*store->takeExpired(std::chrono::system_clock::now()), IsEmpty());
  EXPECT_THAT(capture_.messages("DB-ERROR"), Not(IsEmpty()));
}

TEST_F(PgStore, ManyServersStartingTogetherCreateTheTableOnce) {
  constexpr int kServers = 6;
  std::vector<std::unique_ptr<PgTransferStore>> stores;
  for (int i = 0; i < kServers; ++i) stores.push_back(makeStore());
  std::vector<Result<void>> opened(kServers);
  std::vector<std::thread> starts;
  for (int i = 0; i < kServers; ++i) starts.emplace_back([&, i] { opened[i] = stores[i]->open(); });
  for (auto& t : starts) t.join();
  for (const auto& o : opened) EXPECT_TRUE(o) << o.error().message();
  EXPECT_EQ(server_->sql(database_, "SELECT count(*) FROM qs_schema_version"), "1\n");
}

TEST_F(PgStore, AnOutageIsLoggedOnceAndItsEndOnce) {
  auto store = makeStore();
  ASSERT_TRUE(store->open());
  server_->stop();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(store->lookup("some-token")) << i;
  EXPECT_THAT(capture_.messages("DB-ERROR"), SizeIs(1));
  server_->start();
  // Calls fail at once until the next attempt is due, then the first that reaches the database succeeds.
  EXPECT_TRUE(qs::testing::eventually([&] { return static_cast<bool>(store->lookup("some-token")); }));
  EXPECT_TRUE(store->lookup("some-token"));
  EXPECT_THAT(capture_.messages("DB-ERROR"), SizeIs(1));
  EXPECT_THAT(capture_.messages("DB"), ElementsAre("Transfer database available again."));
}

TEST_F(PgStore, ADeliveryClaimIsOneServersUntilReleasedOrRunOut) {
  auto a = makeStore();
  auto b = makeStore();
  ASSERT_TRUE(a->open());
  ASSERT_TRUE(b->open());
  const std::string token(4096, 't');  // longer than a btree entry holds
  EXPECT_EQ(a->claimRenewalInterval(), 30s);

  EXPECT_TRUE(*a->claimDelivery(token, "a-1"));
  EXPECT_FALSE(*b->claimDelivery(token, "b-1"));
  EXPECT_TRUE(*a->claimDelivery(token, "a-1"));  // asked again after a lost answer: still its own
  EXPECT_TRUE(*b->claimDelivery("another-token", "b-1"));
  // The lease runs from the database's clock, for as long as the store says.
  auto leaseLeft = [&](const std::string& claimant) {
    return std::stod(server_->sql(database_, "SELECT extract(epoch from expires_at - now()) FROM qs_delivery_claims "
                                             "WHERE claimant = '" + claimant + "'"));
  };
  EXPECT_NEAR(leaseLeft("a-1"), 120, 5);

  // Renewed while it runs; only by its holder.
  server_->sql(database_, "UPDATE qs_delivery_claims SET expires_at = now() + interval '1 second'");
  EXPECT_TRUE(*a->renewDelivery(token, "a-1"));
  EXPECT_FALSE(*b->renewDelivery(token, "b-1"));
  EXPECT_NEAR(leaseLeft("a-1"), 120, 5);
  EXPECT_FALSE(*b->claimDelivery(token, "b-2"));

  // A holder that died renews nothing: once its lease has run out, another server gets in, and the first
  // one's late renewal or release leaves the new claim alone.
  server_->sql(database_, "UPDATE qs_delivery_claims SET expires_at = now() - interval '1 millisecond'");
  EXPECT_TRUE(*b->claimDelivery(token, "b-2"));
  EXPECT_FALSE(*a->renewDelivery(token, "a-1"));
  EXPECT_FALSE(*a->releaseDelivery(token, "a-1"));
  EXPECT_FALSE(*a->claimDelivery(token, "a-2"));

  // Released, it is free at once.
  EXPECT_TRUE(*b->releaseDelivery(token, "b-2"));
  EXPECT_TRUE(*a->claimDelivery(token, "a-2"));

  // What a server that died left behind goes with the cleanup, once it has long run out.
  server_->sql(database_, "UPDATE qs_delivery_claims SET expires_at = now() - interval '61 minutes' "
                          "WHERE claimant = 'a-2'");
  EXPECT_TRUE(a->takeExpired(std::chrono::system_clock::now()));
  EXPECT_EQ(server_->sql(database_, "SELECT claimant FROM qs_delivery_claims"), "b-1\n");
}

TEST_F(PgStore, ConcurrentClaimsOfOneTokenGrantExactlyOne) {
  constexpr int kServers = 8;
  std::vector<std::unique_ptr<PgTransferStore>> stores;
  for (int i = 0; i < kServers; ++i) {
    stores.push_back(makeStore());
    ASSERT_TRUE(stores.back()->open());
  }
  std::atomic<int> granted{0}, refused{0};
  std::vector<std::thread> claims;
  for (int i = 0; i < kServers; ++i)
    claims.emplace_back([&, i] {
      const auto r = stores[i]->claimDelivery("shared-token", "claimant-" + std::to_string(i));
      if (r && *r) ++granted;
      if (r && !*r) ++refused;
    });
  for (auto& t : claims) t.join();
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(refused.load(), kServers - 1);
}

TEST_F(PgStore, ATableSetUpByAnEarlierVersionKeepsWorkingForBoth) {
  // What the earlier version created, with a transfer in it.
  server_->sql(database_, R"sql(
    CREATE TABLE qs_schema_version (version integer NOT NULL);
    CREATE TABLE qs_transfers (token_hash bytea PRIMARY KEY, token text NOT NULL, disk_filename text NOT NULL,
                               upload_time timestamptz NOT NULL DEFAULT now(), file_size bigint NOT NULL,
                               remote_ip text NOT NULL);
    CREATE INDEX qs_transfers_upload_time ON qs_transfers (upload_time);
    INSERT INTO qs_schema_version (version) VALUES (1);
    INSERT INTO qs_transfers (token_hash, token, disk_filename, file_size, remote_ip)
      VALUES (sha256('old-token'::bytea), 'old-token', 'transfer_old', 3, '192.0.2.7');)sql");
  const std::string columns =
      "SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) FROM "
      "information_schema.columns WHERE table_name = 'qs_transfers'";
  const std::string before = server_->sql(database_, columns);

  auto store = makeStore();
  ASSERT_TRUE(store->open());
  ASSERT_TRUE(store->lookup("old-token")->has_value());
  EXPECT_TRUE(*store->claimDelivery("old-token", "new-1"));
  EXPECT_TRUE(*store->removeIfNames("old-token", "transfer_old"));
  // The earlier version checks the version at its start and writes only this table: both are as they were.
  EXPECT_EQ(server_->sql(database_, "SELECT max(version) FROM qs_schema_version"), "1\n");
  EXPECT_EQ(server_->sql(database_, columns), before);
}

TEST_F(PgStore, AfterTheDatabaseRestartedEveryFirstCallSucceeds) {
  auto store = makeStore();
  ASSERT_TRUE(store->open());
  ASSERT_TRUE(store->record("kept-token", entry("transfer_kept"))->recorded);
  // Every pooled connection open, then idle, leading to the server process that goes.
  {
    std::vector<std::thread> calls;
    for (int i = 0; i < 8; ++i) calls.emplace_back([&] { EXPECT_TRUE(store->lookup("kept-token")); });
    for (auto& t : calls) t.join();
  }
  server_->stop();
  server_->start();
  std::vector<std::thread> calls;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i)
    calls.emplace_back([&] {
      const auto r = store->lookup("kept-token");
      if (r && r->has_value()) ++found;
    });
  for (auto& t : calls) t.join();
  EXPECT_EQ(found.load(), 8);
  EXPECT_TRUE(store->record("new-token", entry("transfer_new"))->recorded);
  // A connection that was replaced is no outage.
  EXPECT_THAT(capture_.messages("DB-ERROR"), IsEmpty());
}

TEST_F(PgStore, ARecordWhoseConnectionBrokeIsReadBackAndNeverGuessed) {
  struct Case {
    std::string name;
    int cuts;                           // attempts whose connection is cut inside the statement
    std::optional<std::string> before;  // the payload the token's row names already
    bool recorded, undetermined;
  };
  auto store = makeStore();
  ASSERT_TRUE(store->open());
  for (const Case& c : {
           Case{"the first attempt was not written", 1, std::nullopt, true, false},
           Case{"the first attempt was written", 1, "transfer_mine", true, false},
           Case{"another upload holds the token", 1, "transfer_other", false, false},
           Case{"no attempt gets through", 2, std::nullopt, false, true},
       }) {
    SCOPED_TRACE(c.name);
    server_->sql(database_, "DELETE FROM qs_transfers");
    if (c.before)
      server_->sql(database_, "INSERT INTO qs_transfers (token_hash, token, disk_filename, file_size, remote_ip) "
                              "VALUES (sha256('cut-token'::bytea), 'cut-token', '" + *c.before + "', 5, '192.0.2.7')");
    // The server process serving the statement ends in its midst, as it does when the database stops.
    server_->sql(database_, "DROP SEQUENCE IF EXISTS cuts; CREATE SEQUENCE cuts; "
                            "CREATE OR REPLACE FUNCTION cut() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                            "IF nextval('cuts') <= " + std::to_string(c.cuts) + " THEN "
                            "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); END IF; "
                            "RETURN NEW; END $$; "
                            "CREATE OR REPLACE TRIGGER cut BEFORE INSERT ON qs_transfers FOR EACH ROW "
                            "EXECUTE FUNCTION cut()");
    const auto r = store->record("cut-token", entry("transfer_mine"));
    server_->sql(database_, "DROP TRIGGER cut ON qs_transfers");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->recorded, c.recorded);
    EXPECT_EQ(r->undetermined, c.undetermined);
    EXPECT_FALSE(r->releasedFile);
    const auto row = store->lookup("cut-token");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->has_value() ? (*row)->DiskFilename : "", c.recorded ? "transfer_mine" : c.before.value_or(""));
  }
}

TEST_F(PgStore, FailuresCarryTheCodeOfWhatWentWrongAndTheDatabasesWords) {
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    PgStoreErrc code;
    std::string words;  // part of the message
  };
  // A store that has set the tables up, with the database changed under it afterwards.
  auto openedThen = [&](const std::string& change) {
    auto store = makeStore();
    EXPECT_TRUE(store->open());
    server_->sql(database_, change);
    return store;
  };
  const Case cases[] = {
      {"the database does not exist", [&] { return makeStore(server_->uri(database_ + "_missing"))->open(); },
       PgStoreErrc::Unreachable, "does not exist"},
      {"a newer server set the table up",
       [&] {
         openedThen("UPDATE qs_schema_version SET version = 2");
         return makeStore()->open();
       },
       PgStoreErrc::SchemaTooNew, "the transfer table has schema version 2; this server knows only 1"},
      {"the table is gone",
       [&] {
         const auto found = openedThen("DROP TABLE qs_transfers")->lookup("some-token");
         return found ? Result<void>() : Result<void>(found.error());
       },
       PgStoreErrc::StatementFailed, "qs_transfers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->sql(database_, "DROP TABLE IF EXISTS qs_transfers, qs_schema_version, qs_delivery_claims");
    const Result<void> r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.words));
  }
}

TEST(RetryBackoff, WaitsTheFirstDelayThenDoublesUpToTheLongestAndStartsOverAfterASuccess) {
  pg::RetryBackoff backoff(500ms, 3s);
  auto now = std::chrono::steady_clock::time_point() + 1h;
  EXPECT_TRUE(backoff.due(now));
  struct Step {
    bool connected;                  // the attempt's outcome
    std::chrono::milliseconds wait;  // until the next attempt is due
  };
  for (const Step& s : {Step{false, 500ms}, Step{false, 1000ms}, Step{false, 2000ms}, Step{false, 3000ms},
                        Step{false, 3000ms}, Step{true, 0ms}, Step{false, 500ms}}) {
    SCOPED_TRACE(::testing::Message() << s.connected << " " << s.wait.count());
    if (s.connected) {
      backoff.succeeded();
    } else {
      backoff.failed(now);
    }
    EXPECT_EQ(backoff.due(now + s.wait - 1ns), s.wait == 0ms);  // due at once only after a success
    EXPECT_TRUE(backoff.due(now + s.wait));
    now += s.wait;
  }
}

TEST(DatabaseUri, ThePasswordNeverShows) {
  struct Case {
    std::string uri, shown;
  };
  for (const Case& c : {
           Case{"postgresql://qs:s3cret@db.example:5432/qs", "postgresql://qs:***@db.example:5432/qs"},
           Case{"postgresql://qs@db.example/qs?password=s3cret&sslmode=require",
                "postgresql://qs@db.example/qs?password=***&sslmode=require"},
           Case{"host=db user=qs password=s3cret dbname=qs", "host=db user=qs password=*** dbname=qs"},
           Case{"postgresql:///qs?host=/run/postgresql", "postgresql:///qs?host=/run/postgresql"},
       }) {
    EXPECT_EQ(redactedDatabaseUri(c.uri), c.shown);
  }
}

}  // namespace
}  // namespace qs::transfer::testing
