// A full download's claim in the shared table while the delivery runs: renewed before its lease runs out, so
// that no other download gets in, and released when the connection breaks. The lease is short here, so that
// renewals come every half second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "core/config.h"
#include "http/server.h"
#include "protection/protection.h"
#include "storage/storage.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/raw_connection.h"
#include "support/tcp_sockets.h"
#include "support/temp_dir.h"
#include "transfer/endpoints.h"
#include "transfer_db/pg_transfer_store.h"

namespace qs::testing {
namespace {

using namespace std::chrono_literals;

struct SharedEndpoints {
  SharedEndpoints() : pg(), uri(pg.createDatabase("claims")) {
    std::filesystem::create_directories(paths.uploads);
    config.load();
    transfer::PgStoreSettings settings;
    settings.uri = uri;
    settings.uploads = paths.uploads;
    settings.claimLease = 2s;
    store = std::make_unique<transfer::PgTransferStore>(settings, capture.log());
    if (auto opened = store->open(); !opened) throw std::runtime_error(opened.error().message());
    endpoints = std::make_unique<transfer::TransferEndpoints>(
        transfer::EndpointServices{*store, protection, probe, monitor, capture.log(), clock, paths});
    routes.add("/upload", [this](http::Exchange& ex) { return endpoints->uploadHandler(ex); });
    routes.add("/download", [this](http::Exchange& ex) { return endpoints->downloadHandler(ex); });
    http::ServerOptions options;
    options.port = "0";
    server = std::make_unique<http::Server>(io, options, [this](http::Exchange& ex) { return routes(ex); },
                                            protection.connections.admission());
    if (auto listened = server->listen(); !listened) throw std::runtime_error(listened.error().message());
    server->start();
    thread = std::thread([this] { io.run(); });
  }
  ~SharedEndpoints() {
    server->stop(std::chrono::steady_clock::now() + 2s);
    io.stop();
    thread.join();
  }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(server->boundPort()) + pathAndQuery;
  }
  // When the claim's lease runs out, in seconds of the database's clock; nothing without a claim.
  std::optional<double> leaseEnd() {
    const std::string out = pg.sql("claims", "SELECT extract(epoch from expires_at) FROM qs_delivery_claims");
    if (out.empty()) return std::nullopt;
    return std::stod(out);
  }

  PostgresServer pg;
  std::string uri;
  TempDir dir;
  FakeClock clock;
  Paths paths = Paths::under(dir.path());
  ConfigStore config{paths.config};
  LogCapture capture{config, clock};
  protection::Protection protection{config, clock, capture.log(), [](std::function<void()> job) { job(); }};
  storage::DiskProbe probe{clock, [](const std::filesystem::path&) -> Result<storage::DiskSpace> {
                             return storage::DiskSpace{100ULL << 30, 50ULL << 30, 50ULL << 30};
                           }};
  storage::StorageMonitor monitor{probe, paths.uploads, clock, capture.log()};
  std::unique_ptr<transfer::PgTransferStore> store;
  std::unique_ptr<transfer::TransferEndpoints> endpoints;
  http::Router routes;
  boost::asio::io_context io;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

TEST(ClaimLease, ARunningDeliveryRenewsItsClaimAndABrokenOneReleasesIt) {
  if (const auto why = PostgresServer::missing()) GTEST_SKIP() << *why;
  SharedEndpoints f;
  // Far more than socket buffers hold (the server's grows up to the kernel's limit, the reader's is kept small):
  // the delivery runs for as long as nobody reads it.
  const std::size_t size = (16 << 20) + 2 * largestSendBuffer();
  const auto payload = f.dir / "payload.bin";
  writeFile(payload, std::string(size, 'p'));
  const auto up = runCommand({"curl", "-sS", "-F", "token=leased-token", "-F", "myFile=@" + payload.string(),
                              f.url("/upload")});
  ASSERT_EQ(up.out, "Upload successful!\n");

  std::optional<RawConnection> reader(RawConnection(f.server->boundPort(), "127.0.0.1", 64 * 1024));
  reader->send("GET /download?token=leased-token HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return f.leaseEnd().has_value(); }, 10s));
  // Renewed while it runs, every quarter of the lease.
  const double first = *f.leaseEnd();
  ASSERT_TRUE(eventually([&] { return f.leaseEnd().value_or(0) > first + 0.4; }, 10s));
  // The second one waits for the claim while the services' clock allows: moved on until it is answered.
  auto waiting = std::async(std::launch::async, [&] {
    return runCommand({"curl", "-sS", "-w", " %{http_code}", f.url("/download?token=leased-token")});
  });
  while (waiting.wait_for(10ms) != std::future_status::ready) f.clock.advance(50ms);
  const auto second = waiting.get();
  EXPECT_EQ(second.out, "Download already in progress. Please try again shortly.\n 409");

  reader.reset();
  ASSERT_TRUE(eventually([&] { return !f.leaseEnd().has_value(); }, 10s));
  EXPECT_THAT(f.capture.messages("DOWN-WARN"), ::testing::Contains(::testing::HasSubstr("canceled or incomplete")));
  const auto resumed = runCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                   f.url("/download?token=leased-token")});
  EXPECT_EQ(resumed.out, "200 " + std::to_string(size));
}

}  // namespace
}  // namespace qs::testing
