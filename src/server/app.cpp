#include "server/app.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include "acme/acme_client.h"
#include "acme/certificate_manager.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/file_modes.h"
#include "core/format.h"
#include "http/server.h"
#include "core/paths.h"
#include "core/stop_signal.h"
#include "core/version.h"
#include "console/console.h"
#include "console/console_client.h"
#include "console/console_socket.h"
#include "core/tls.h"
#include "protection/protection.h"
#include "server/acme_http.h"
#include "server/net_settings.h"
#include "server/shared_store.h"
#include "storage/storage.h"
#include "transfer/endpoints.h"
#include "transfer_db/pg_transfer_store.h"
#include "transfer_db/transfer_db.h"
#include "transfer/version_endpoint.h"
#include "update/update.h"

namespace qs::server {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecurityLine = "Security: Fail2Ban active | Max. Upload: 32 GB | Upload-Timeout: 4 hrs";
constexpr const char* kDefaultDomain = "localhost";
// No contact address unless the operator gives one: the CA refuses placeholder addresses, and RFC 8555 allows
// an account without a contact.
constexpr const char* kDefaultContactEmail = "";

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

}  // namespace

namespace {

// Threads of the pool for jobs that wait on the disk or the database.
constexpr std::size_t kBlockingThreads = 16;

std::string portOr(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

// Gives the heaps' free memory back to the kernel on the pool, once a server has been without connections for a
// moment: the thresholds set at the start keep it while connections come and go, so without this a burst would
// hold its peak for good. At most every few seconds, so that clients coming and going do not make their
// connections fault the pages in again each time.
std::function<void()> heapTrimmer(asio::thread_pool& pool) {
  struct State {
    std::optional<std::chrono::steady_clock::time_point> last;  // the servers' own thread only
    std::atomic<bool> queued{false};
  };
  return [&pool, state = std::make_shared<State>()] {
    const auto now = std::chrono::steady_clock::now();
    if ((state->last && now - *state->last < std::chrono::seconds(5)) || state->queued.exchange(true)) return;
    state->last = now;
    asio::post(pool, [state] {
      malloc_trim(0);
      state->queued = false;
    });
  };
}

// Runs job on the pool and resumes the awaiting request on its own executor once the job is done. Plain
// handlers rather than a coroutine lambda: captures of coroutine lambdas are not reliable with every compiler.
asio::awaitable<void> runOnPool(asio::thread_pool& pool, std::function<void()> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&pool](auto handler, std::function<void()> work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          work();
          const auto executor = asio::get_associated_executor(handler);
          asio::dispatch(executor, std::move(handler));
        });
      },
      asio::use_awaitable, std::move(job));
}

// The console for operators without a terminal. A server that cannot have one still serves.
std::unique_ptr<console::ConsoleSocket> openConsoleSocket(const console::ConsoleServices& services, bool restarted,
                                                          EventLog& log) {
  using Existing = console::ConsoleSocket::Existing;
  auto opened = console::ConsoleSocket::open(std::filesystem::path(".") / console::kConsoleSocketName, services,
                                             restarted ? Existing::Replace : Existing::KeepLive);
  if (opened) return std::move(*opened);
  log.logf("WARN", "Console socket not available: %s", opened.error().message().c_str());
  return nullptr;
}

}  // namespace

int runServer(int argc, char** argv) {
  // Connections come and go in waves. By default the allocator hands the free top of each thread's heap back to
  // the kernel after a wave and takes it again for the next, a few system calls and page faults per connection.
  // Memory freed stays for reuse up to a bound instead, and goes back once a server has no connections left.
  // Blocks of 20 KiB and more that the heap has no room for get pages of their own, given back when freed: the
  // 16 KiB message buffer each TLS handshake zeroes is one, and a burst of a thousand handshakes would otherwise
  // leave its pages in the heap for good. TLS record buffers (under 17 KiB), taken and freed for every record,
  // stay below it. Setting one threshold turns the default's adaptive one off, so both are set.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_MMAP_THRESHOLD, 20 << 10);
  // Before any thread exists: a process started by a self-upgrade retries its binds while its predecessor exits.
  const bool restarted = update::takeUpgradeRestartMarker();
  const update::UpdateSettings updateSettings = update::UpdateSettings::fromEnvironment();
  auto listen = [restarted](http::Server& server) {
    return restarted ? update::listenAfterUpgrade([&server] { return server.listen(); }) : server.listen();
  };
  // A peer that vanishes mid-response must cost an error code, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t openFileLimit = raiseOpenFileLimit();
  const NetSettings net = NetSettings::fromEnvironment(env);

  const Clock& clock = systemClock();
  const Paths paths = Paths::workingDirectory();

  const auto shared = SharedStoreSettings::fromEnvironment(env);
  if (!shared) {
    fatalLine(shared.error().message());
    return 1;
  }
  if (shared->shared()) {
    // Challenges of the certificate authority would reach whichever node the balancer picks.
    const std::string mode(trimSpace(env("DOMAIN")));
    if (!findTLSCertificates(env).found && mode != "none" && mode != "off" && mode != "disabled") {
      fatalLine("QS_DATABASE_URL cannot be combined with automatic certificates: end TLS at the load balancer "
                "and set DOMAIN=none, or give certificate files");
      return 1;
    }
  }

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
  storage::removeIncomingLeftovers(paths.uploads, shared->nodeId);
  log.logf("START", "Upload directory: %s", "./uploads");
  if (!shared->shared()) log.logf("START", "Database path:    %s", "./database.json");
  log.logf("START", "Max. retention:   %s", durationString(std::chrono::hours(24)).c_str());
  if (openFileLimit < kLowOpenFileLimit)
    log.logf("START", "Open file limit:  %llu (low: each connection holds one, each transfer two)",
             static_cast<unsigned long long>(openFileLimit));
  for (const std::string& warning : net.warnings) log.log("WARN", warning);

  // One io_context per core, each run by one thread: a connection lives on one of them from accept to close,
  // so its steps never hop threads or wait on a lock shared with other connections. The first also runs the
  // accept loops, the signal watcher and the protection tasks. As every socket is used only on its own
  // context's thread (the accept loop hands it over before anything is read), the reactor's per-socket locks
  // are left out; handing work between threads keeps its locks.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    workers.push_back(contexts.back().get());
    keepRunning.push_back(asio::make_work_guard(*contexts.back()));
  }
  asio::io_context& io = *contexts.front();

  transfer::TransferDB jsonDb(paths, log);
  std::unique_ptr<transfer::PgTransferStore> sharedDb;
  if (shared->shared()) sharedDb = openSharedStore(*shared, paths, log);
  transfer::TransferStore& db = sharedDb ? static_cast<transfer::TransferStore&>(*sharedDb) : jsonDb;
  protection::Protection protection(config, clock, log, [&io](std::function<void()> job) { asio::post(io, std::move(job)); });
  storage::DiskProbe probe(clock);
  storage::StorageMonitor monitor(probe, paths.uploads, clock, log);
  storage::Cleanup cleanup(db, protection, monitor, config, clock, log,
                           shared->shared() ? std::chrono::seconds(3600) : std::chrono::seconds(300));

  if (sharedDb) importJsonDatabase(*sharedDb, paths, log);
  else jsonDb.loadDB();
  monitor.checkDiskStorage(true);
  update::startVersionCheckTask(updateSettings, log);

  StopSignal stop;
  std::thread([&] { cleanup.cleanupRoutine(stop); }).detach();
  std::thread([&] { monitor.storageMonitorRoutine(stop); }).detach();

  // Work that can block on the disk runs on its own pool, so a slow fsync never holds up other clients. Its jobs
  // wait on the disk rather than use a core, so the pool is wider than the machine: the fsyncs of uploads that
  // end together then reach the disk together and share its journal commits, instead of queueing two at a
  // time behind each other and behind database saves.
  std::vector<std::thread> pool;
  for (auto& context : contexts) pool.emplace_back([c = context.get()] { c->run(); });
  asio::thread_pool blockingPool(kBlockingThreads);
  transfer::BlockingRunner runBlocking = [&blockingPool](std::function<void()> job) {
    return runOnPool(blockingPool, std::move(job));
  };
  const std::function<void()> trimHeaps = heapTrimmer(blockingPool);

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
  endpointServices.trustedProxies = net.trustedProxies;
  endpointServices.nodeId = shared->nodeId;
  transfer::TransferEndpoints endpoints(std::move(endpointServices));
  http::Router routes;
  routes.add("/upload", [&endpoints](http::Exchange& ex) { return endpoints.uploadHandler(ex); });
  routes.add("/download", [&endpoints](http::Exchange& ex) { return endpoints.downloadHandler(ex); });
  routes.add("/version.json", transfer::versionHandler);
  routes.add("/version", transfer::versionHandler);
  auto handler = [&routes](http::Exchange& ex) { return routes(ex); };
  const http::Admission admission = protection.connections.admission(net.trustedProxies);

  const std::string httpsPort = portOr(env("HTTPS_PORT"), "443");
  const std::string httpPort = portOr(env("HTTP_PORT"), portOr(env("PORT"), "80"));
  const CertificatePair pair = findTLSCertificates(env);
  std::string domain(trimSpace(env("DOMAIN")));
  if (domain.empty()) domain = kDefaultDomain;

  std::vector<std::unique_ptr<http::Server>> servers;
  auto makeServer = [&](const std::string& port, std::optional<http::TlsSettings> tls,
                        http::Handler serverHandler = {}) {
    http::ServerOptions options;
    options.port = port;
    options.tls = std::move(tls);
    options.workers = workers;
    options.progressTimeout = net.transferIdleTimeout;
    options.progressMinBytes = net.transferMinBytes;
    options.onIdle = trimHeaps;
    options.log = &log;
    if (options.tls)
      options.onHandshakeFailure = [&protection](const http::HandshakeFailure& f) {
        protection.tlsFilter.handleHandshakeFailure(f);
      };
    servers.push_back(std::make_unique<http::Server>(io, options, serverHandler ? serverHandler : handler, admission));
    return servers.back().get();
  };

  if (pair.found) {
    http::Server* fallback = makeServer(httpPort, std::nullopt);
    auto certificate = http::ServedCertificate::fromFiles(pair.certFile, pair.keyFile);
    http::Server* https = nullptr;
    if (certificate) {
      http::TlsSettings settings;
      settings.certificates = std::make_shared<http::FixedCertificateSource>(*certificate);
      https = makeServer(httpsPort, std::move(settings));
    }
    log.logf("START", "quillSparrow Server running with manual certificates (%s, %s)", pair.certFile.c_str(),
             pair.keyFile.c_str());
    log.logf("START", "HTTPS: Port %s | HTTP Fallback: Port %s", httpsPort.c_str(), httpPort.c_str());
    log.log("START", kSecurityLine);
    if (auto err = listen(*fallback)) {
      log.logf("WARN", "Could not bind HTTP port %s: %s", httpPort.c_str(), err->c_str());
    } else {
      fallback->start();
    }
    if (!certificate) {
      // A pair that cannot be loaded fails serving at once, like any other fatal HTTPS failure.
      log.logf("ERROR", "HTTPS Server error: %s", certificate.error().message().c_str());
      stop.requestShutdownAfterFailure();
    } else if (auto err = listen(*https)) {
      log.logf("ERROR", "Could not bind HTTPS port %s: %s", httpsPort.c_str(), err->c_str());
      stop.requestShutdownAfterFailure();
    } else {
      https->start();
    }
  } else if (domain == "none" || domain == "off" || domain == "disabled") {
    http::Server* server = makeServer(httpPort, std::nullopt);
    log.logf("START", "quillSparrow Server running on HTTP port %s (TLS disabled)", httpPort.c_str());
    log.log("START", kSecurityLine);
    if (auto err = listen(*server)) {
      log.logf("ERROR", "Could not bind HTTP port %s: %s", httpPort.c_str(), err->c_str());
      stop.requestShutdownAfterFailure();
    } else {
      server->start();
    }
  } else {
    std::string certDir = env("CERT_DIR");
    if (certDir.empty()) certDir = "./certs";
    {
      std::error_code dirError;
      if (fs::create_directories(certDir, dirError)) ::chmod(certDir.c_str(), 0700);
      if (dirError || !fs::is_directory(certDir))
        log.logf("WARN", "Could not create certificate folder %s: %s", certDir.c_str(),
                 (dirError ? dirError : std::make_error_code(std::errc::not_a_directory)).message().c_str());
    }
    std::string directoryUrl = env("QS_ACME_DIRECTORY");
    if (directoryUrl.empty()) directoryUrl = std::string(acme::kLetsEncryptProduction);
    acme::ClientSettings clientSettings;
    clientSettings.directoryUrl = directoryUrl;
    clientSettings.caBundle = env("QS_ACME_CA_BUNDLE");
    clientSettings.contactEmail = std::string(trimSpace(env("SSL_EMAIL")));
    if (clientSettings.contactEmail.empty()) clientSettings.contactEmail = kDefaultContactEmail;
    clientSettings.accountKeyFile = acme::CertificateCache(certDir, directoryUrl).accountKeyFile();
    auto client = std::make_shared<acme::Client>(clientSettings);
    // An order still running at shutdown ends at once instead of talking to the CA while the process exits.
    stop.onFire([client] { client->cancel(); });
    // Lives until the process ends: handshakes, the HTTP port and the warm-up all hold on to it.
    auto manager =
        std::make_shared<acme::CertificateManager>(acme::ManagerSettings{domain, directoryUrl, certDir}, client, clock, log);
    manager->loadCache();

    http::Server* httpServer = makeServer(httpPort, std::nullopt, [manager, &routes](http::Exchange& ex) {
      return acmeChallengeHandler(ex, *manager, routes);
    });
    http::TlsSettings settings;
    settings.certificates = manager;
    settings.protocols = {"h2", "http/1.1", "acme-tls/1"};
    http::Server* https = makeServer(httpsPort, std::move(settings));
    log.logf("START", "Automatic Let's Encrypt SSL active for domain: %s", domain.c_str());
    log.logf("START", "Certificate cache: %s (automatic renewal)", certDir.c_str());
    log.logf("START", "HTTPS: Port %s (secured) | HTTP: Port %s (ACME challenge & fallback)", httpsPort.c_str(),
             httpPort.c_str());
    log.log("START", kSecurityLine);
    if (auto err = listen(*httpServer)) {
      log.logf("WARN", "Could not bind HTTP port %s: %s", httpPort.c_str(), err->c_str());
    } else {
      manager->setHttpChallengeAvailable(true);
      httpServer->start();
    }
    manager->start();
    // Moves the first order, which can take seconds, away from the first client's handshake.
    std::thread([&stop, &log, manager, domain] {
      if (stop.waitFor(std::chrono::milliseconds(1500))) return;
      log.logf("SSL", "Checking / initializing Let's Encrypt certificate for '%s'...", domain.c_str());
      if (const auto ready = manager->ensureCertificate(); !ready)
        log.logf("SSL-WARN", "Notice regarding certificate retrieval for %s: %s", domain.c_str(),
                 ready.error().message().c_str());
      else
        log.logf("SSL", "Let's Encrypt SSL certificate for '%s' is valid and ready!", domain.c_str());
    }).detach();
    if (auto err = listen(*https)) {
      log.logf("ERROR", "Could not bind HTTPS port %s: %s", httpsPort.c_str(), err->c_str());
      stop.requestShutdownAfterFailure();
    } else {
      https->start();
    }
  }

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::unique_ptr<console::ConsoleSocket> consoleSocket;
  auto upgrade = [&updateSettings, arguments, &consoleSocket, &log](const update::Output& out) {
    update::UpgradeContext context;
    context.settings = updateSettings;
    context.output = out;
    context.arguments = arguments;
    context.beforeExit = [&consoleSocket, &log] {
      log.flush();
      if (consoleSocket) consoleSocket->stopServing();
    };
    update::handleUpgradeCommand(context);
  };
  const console::ConsoleServices consoleServices{config,  log,     clock, paths, db, protection, probe, cleanup,
                                                 [&stop] { stop.requestShutdown(); }, updateSettings, upgrade};
  consoleSocket = openConsoleSocket(consoleServices, restarted, log);
  log.flush();
  writeStdout(rule() + "  [CLI] Interactive command console ready!\n" +
              "  Type 'help' or 'commands' to see all control commands.\n" + rule());
  std::thread([consoleServices] { console::startCLI(consoleServices); }).detach();

  stop.wait();

  log.log("STOP", "Server shutting down gracefully...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& server : servers) {
    if (auto done = server->stop(deadline); !done)
      log.logf("WARN", "Error while shutting down server listener: %s", done.error().message().c_str());
  }
  db.saveSnapshot();
  log.log("STOP", "quillSparrow Server successfully stopped. Goodbye!");
  log.flush();  // the process ends without destructors
  if (consoleSocket) consoleSocket->stopServing();
  // Background tasks, the console and connections still open end with the process.
  std::_Exit(stop.exitStatus());
}

}  // namespace qs::server
