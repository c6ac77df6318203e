#include "server/app.h"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/console_socket.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/file_modes.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/stop_signal.h"
#include "core/tls.h"
#include "core/version.h"
#include "http/server.h"
#include "protection/protection.h"
#include "metrics/metrics.h"
#include "server/counted_exchange.h"
#include "server/execution.h"
#include "server/metrics_gauges.h"
#include "server/metrics_listener.h"
#include "server/server_set.h"
#include "server/serving_modes.h"
#include "server/shared_store.h"
#include "server/startup_plan.h"
#include "storage/storage.h"
#include "transfer/endpoints.h"
#include "transfer/tus_endpoint.h"
#include "transfer/version_endpoint.h"
#include "webapp/web_client.h"
#include "transfer_db/pg_transfer_store.h"
#include "transfer_db/pg_resumable_store.h"
#include "transfer_db/resumable_uploads.h"
#include "transfer_db/transfer_db.h"
#include "update/update.h"

namespace qs::server {
namespace asio = boost::asio;

namespace {

// Threads of the pool for jobs that wait on the disk or the database.
constexpr std::size_t kBlockingThreads = 16;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string rule() { return std::string(60, '=') + "\n"; }

// The standard line logger's form for fatal start-up failures on standard error.
void fatalLine(const std::string& message) {
  const auto now = std::chrono::system_clock::now();
  std::string stamp = localDateTime(now);
  for (char& c : stamp)
    if (c == '-') c = '/';
  std::fprintf(stderr, "%s %s\n", stamp.c_str(), message.c_str());
}

// The start lines that say where the server keeps its files and what it found wanting in its surroundings.
void logStartFacts(EventLog& log, const StartupPlan& plan, std::uint64_t openFileLimit) {
  log.logf("START", "Upload directory: %s", "./uploads");
  if (!plan.sharedStore.shared()) log.logf("START", "Database path:    %s", "./database.json");
  log.logf("START", "Max. retention:   %s", durationString(std::chrono::hours(24)).c_str());
  if (openFileLimit < kLowOpenFileLimit)
    log.logf("START", "Open file limit:  %llu (low: each connection holds one, each transfer two)",
             static_cast<unsigned long long>(openFileLimit));
  for (const std::string& warning : plan.net.warnings) log.log("WARN", warning);
}

// The console for operators without a terminal. A server that cannot have one still serves.
std::unique_ptr<console::ConsoleSocket> openConsoleSocket(const StartupPlan& plan,
                                                          const console::ConsoleServices& services, EventLog& log) {
  using Existing = console::ConsoleSocket::Existing;
  auto opened = console::ConsoleSocket::open(plan.consoleSocket, services,
                                             plan.afterUpgrade ? Existing::Replace : Existing::KeepLive);
  if (opened) return std::move(*opened);
  log.logf("WARN", "Console socket not available: %s", opened.error().message().c_str());
  return nullptr;
}

// The end of every run once the stop signal has fired: servers closed against one deadline, the transfer
// table saved, the console socket removed. Background tasks, the console and connections still open end
// with the process.
[[noreturn]] void shutDown(EventLog& log, ServerSet& servers, transfer::TransferStore& db,
                           console::ConsoleSocket* consoleSocket, const StopSignal& stop) {
  log.log("STOP", "Server shutting down gracefully...");
  servers.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5), log);
  db.saveSnapshot();
  log.log("STOP", "quillSparrow Server successfully stopped. Goodbye!");
  log.flush();  // the process ends without destructors
  if (consoleSocket) consoleSocket->stopServing();
  std::_Exit(stop.exitStatus());
}

// The metrics listener, listening and started; none when the plan has none or its address cannot be bound
// (an ERROR line, and the caller stops the server: an operator who asked for metrics is told at once, not by a
// scraper that finds nothing).
std::unique_ptr<http::Server> startMetrics(asio::io_context& io, const StartupPlan& plan,
                                           const std::vector<asio::io_context*>& workers, const ServerSet& servers,
                                           const transfer::BlockingRunner& runBlocking, EventLog& log) {
  if (!plan.metrics.enabled()) return nullptr;
  auto server = makeMetricsServer(io, plan.metrics, workers,
                                  metricsHandler(metrics::process(), plan.metrics.token, runBlocking));
  if (auto listening = servers.listen(*server); !listening) {
    log.logf("ERROR", "Metrics listener error: %s", listening.error().message().c_str());
    return nullptr;
  }
  server->start();
  log.logf("START", "Metrics: http://%s:%u/metrics%s", plan.metrics.host.c_str(), server->boundPort(),
           plan.metrics.token.empty() ? "" : " (bearer token required)");
  return server;
}

}  // namespace

int runServer(int argc, char** argv) {
  keepFreedMemoryForReuse();
  const Result<StartupPlan> planned = planStartup(env, findTLSCertificates(env));
  // Before any thread exists. The plan has read the marker; children of this process must not inherit it.
  update::takeUpgradeRestartMarker();
  // A peer that vanishes mid-response must cost an error code, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t openFileLimit = raiseOpenFileLimit();
  if (!planned) {
    fatalLine(planned.error().message());
    return 1;
  }
  const StartupPlan& plan = *planned;

  const Clock& clock = systemClock();
  const Paths paths = Paths::workingDirectory();
  ConfigStore config(paths.config);
  const auto loaded = config.load();
  EventLog log(config, clock);

  writeStdout(rule() + "          " + kServerName + " v" + serverVersion + "\n" + rule());
  if (const std::string warning = invalidConfigWarning(loaded); !warning.empty()) log.log("WARN", warning);
  log.log("START", "Server initialization...");

  // An existing directory keeps the bits its operator gave it.
  if (const std::error_code ec = createDirectories(paths.uploads, 0755)) {
    log.flush();
    fatalLine("Could not create upload directory: " + ec.message());
    return 1;
  }
  storage::removeIncomingLeftovers(paths.uploads, plan.sharedStore.nodeId);
  logStartFacts(log, plan, openFileLimit);

  IoContexts contexts(std::max(2u, std::thread::hardware_concurrency()));
  asio::io_context& io = contexts.main();

  transfer::TransferDB jsonDb(paths, log);
  std::unique_ptr<transfer::PgTransferStore> sharedDb;
  if (plan.sharedStore.shared()) sharedDb = openSharedStore(plan.sharedStore, paths, log);
  transfer::TransferStore& db = sharedDb ? static_cast<transfer::TransferStore&>(*sharedDb) : jsonDb;
  protection::Protection protection(config, clock, log, [&io](std::function<void()> job) { asio::post(io, std::move(job)); });
  storage::DiskProbe probe(clock);
  storage::StorageMonitor monitor(probe, paths.uploads, clock, log);
  // Resumable uploads keep their state in a file of this server's own, or beside the shared table.
  std::unique_ptr<transfer::ResumableUploads> jsonResumable;
  std::unique_ptr<transfer::PgResumableStore> sharedResumable;
  if (sharedDb) sharedResumable = openSharedResumable(plan.sharedStore, *sharedDb, clock, log);
  else
    jsonResumable = std::make_unique<transfer::ResumableUploads>(
        transfer::ResumableUploads::stateFileBeside(paths.database), paths.uploads, log);
  transfer::ResumableStore* resumable =
      sharedResumable ? static_cast<transfer::ResumableStore*>(sharedResumable.get()) : jsonResumable.get();
  storage::Cleanup cleanup(db, protection, monitor, config, clock, log,
                           plan.sharedStore.shared() ? std::chrono::seconds(3600) : std::chrono::seconds(300),
                           resumable);

  if (sharedDb) importJsonDatabase(*sharedDb, paths, log);
  else jsonDb.loadDB();
  // Only a single server's own state is loaded (and its partial files cut back): in a shared directory another
  // server may be appending to one, and whoever takes an upload up next cuts its file back itself.
  if (jsonResumable) jsonResumable->load(clock.wallNow());
  monitor.checkDiskStorage(true);
  update::startVersionCheckTask(plan.update, log);

  StopSignal stop;
  std::thread([&] { cleanup.cleanupRoutine(stop); }).detach();
  std::thread([&] { monitor.storageMonitorRoutine(stop); }).detach();
  if (!sharedDb) std::thread([&] { jsonDb.rewriteRoutine(stop); }).detach();

  // Work that can block on the disk runs on its own pool, so a slow fsync never holds up other clients. Its jobs
  // wait on the disk rather than use a core, so the pool is wider than the machine: the fsyncs of uploads that
  // end together then reach the disk together and share its journal commits, instead of queueing two at a
  // time behind each other and behind database saves.
  std::vector<std::thread> pool;
  for (auto& context : contexts.owned) pool.emplace_back([c = context.get()] { c->run(); });
  asio::thread_pool blockingPool(kBlockingThreads);
  transfer::BlockingRunner runBlocking = [&blockingPool](std::function<void()> job) {
    return runOnPool(blockingPool, std::move(job));
  };

  // Signal watcher: the first interrupt or terminate starts the shutdown; later ones are absorbed.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> onSignal;
  onSignal = [&](const boost::system::error_code& sec, int signo) {
    if (sec) return;
    if (!stop.fired()) {
      log.logf("STOP", "Signal received (%s). Shutting down server...", signo == SIGINT ? "interrupt" : "terminated");
      stop.requestShutdown();
    }
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  transfer::EndpointServices endpointServices{db, protection, probe, monitor, log, clock, paths};
  endpointServices.runBlocking = runBlocking;
  endpointServices.trustedProxies = plan.net.trustedProxies;
  endpointServices.nodeId = plan.sharedStore.nodeId;
  endpointServices.resumable = resumable;
  endpointServices.tusMaxPerAddress = plan.net.tusMaxPerAddress;
  endpointServices.tusMaxUploads = plan.net.tusMaxUploads;
  transfer::TusEndpoint tus(endpointServices);
  transfer::TransferEndpoints endpoints(std::move(endpointServices));
  http::Router routes;
  metrics::Registry& counts = metrics::process();
  routes.add("/upload", countedRoute(counts, CountedRoute::Upload,
                                     [&endpoints](http::Exchange& ex) { return endpoints.uploadHandler(ex); }));
  routes.add("/download", countedRoute(counts, CountedRoute::Download,
                                       [&endpoints](http::Exchange& ex) { return endpoints.downloadHandler(ex); }));
  const http::Handler tusHandler =
      countedRoute(counts, CountedRoute::Resumable, [&tus](http::Exchange& ex) { return tus.handle(ex); });
  routes.add("/upload/tus", tusHandler);
  routes.addPrefix("/upload/tus/", tusHandler);
  routes.add("/version.json", transfer::versionHandler);
  routes.add("/version", transfer::versionHandler);
  if (plan.net.webClient) webapp::addWebClientRoutes(routes);

  http::ServerOptions shared;
  shared.workers = contexts.workers;
  shared.progressTimeout = plan.net.transferIdleTimeout;
  shared.progressMinBytes = plan.net.transferMinBytes;
  shared.onIdle = heapTrimmer(blockingPool);
  shared.log = &log;
  shared.onHandshakeFailure = countedHandshakeFailures(
      counts, [&protection](const http::HandshakeFailure& f) { protection.tlsFilter.handleHandshakeFailure(f); });
  ServerSet servers(io, std::move(shared), [&routes](http::Exchange& ex) { return routes(ex); },
                    countedAdmission(counts, protection.bans, protection.connections.admission(plan.net.trustedProxies)),
                    plan.afterUpgrade);
  addStateGauges(counts, GaugeSources{db, resumable, probe, paths.uploads, protection.bans, clock});
  const std::unique_ptr<http::Server> metricsServer =
      startMetrics(io, plan, contexts.workers, servers, runBlocking, log);
  if (plan.metrics.enabled() && !metricsServer) stop.requestShutdownAfterFailure();
  const ModeContext mode{plan, servers, routes, stop, log, clock};
  switch (plan.mode) {
    case ServingMode::CertificateFiles:
      serveCertificateFiles(mode);
      break;
    case ServingMode::PlainHttp:
      servePlainHttp(mode);
      break;
    case ServingMode::AutomaticCertificates:
      serveAutomaticCertificates(mode);
      break;
  }

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::unique_ptr<console::ConsoleSocket> consoleSocket;
  auto upgrade = [&plan, arguments, &consoleSocket, &log](const update::Output& out) {
    update::UpgradeContext context;
    context.settings = plan.update;
    context.output = out;
    context.arguments = arguments;
    context.beforeExit = [&consoleSocket, &log] {
      log.flush();
      if (consoleSocket) consoleSocket->stopServing();
    };
    update::handleUpgradeCommand(context);
  };
  console::ConsoleServices consoleServices{config,  log,     clock, paths, db, protection, probe, cleanup,
                                           [&stop] { stop.requestShutdown(); }, plan.update, upgrade};
  consoleServices.resumable = resumable;
  consoleSocket = openConsoleSocket(plan, consoleServices, log);
  log.flush();
  writeStdout(rule() + "  [CLI] Interactive command console ready!\n" +
              "  Type 'help' or 'commands' to see all control commands.\n" + rule());
  std::thread([consoleServices] { console::startCLI(consoleServices); }).detach();

  stop.wait();
  shutDown(log, servers, db, consoleSocket.get(), stop);
}

}  // namespace qs::server
