#include "server/app.h"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/format.h"
#include "core/http/server.h"
#include "core/paths.h"
#include "core/stop_signal.h"
#include "core/version.h"
#include "transfer/version_endpoint.h"

namespace qs::server {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecurityLine = "Security: Fail2Ban active | Max. Upload: 32 GB | Upload-Timeout: 4 hrs";
constexpr const char* kDefaultDomain = "localhost";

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

struct RunningServer {
  std::unique_ptr<http::Server> server;
};

}  // namespace

int runServer(int /*argc*/, char** /*argv*/) {
  // A peer that vanishes mid-response must cost an error code, not the process.
  ::signal(SIGPIPE, SIG_IGN);

  const Clock& clock = systemClock();
  const Paths paths = Paths::workingDirectory();

  ConfigStore config(paths.config);
  const auto loaded = config.load();
  EventLog log(config, clock);

  writeStdout(rule() + "          " + kServerName + " v" + serverVersion + "\n" + rule());
  if (loaded.backup)
    log.logf("WARN", "config.json was not valid JSON; its previous content was saved to %s",
             loaded.backup->c_str());
  log.log("START", "Server initialization...");

  std::error_code ec;
  fs::create_directories(paths.uploads, ec);
  if (!ec) ::chmod(paths.uploads.c_str(), 0755);
  if (ec || !fs::is_directory(paths.uploads)) {
    fatalLine("Could not create upload directory: " + (ec ? ec.message() : std::string("not a directory")));
    return 1;
  }
  log.logf("START", "Upload directory: %s", "./uploads");
  log.logf("START", "Database path:    %s", "./database.json");
  log.logf("START", "Max. retention:   %s", durationString(std::chrono::hours(24)).c_str());

  StopSignal stop;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const unsigned threads = std::max(4u, 2 * std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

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

  http::Router routes;
  routes.add("/version.json", transfer::versionHandler);
  routes.add("/version", transfer::versionHandler);
  auto handler = [&routes](http::Exchange& ex) { return routes(ex); };

  const std::string httpsPort = env("HTTPS_PORT").empty() ? "443" : env("HTTPS_PORT");
  std::string httpPort = env("HTTP_PORT");
  if (httpPort.empty()) httpPort = env("PORT");
  if (httpPort.empty()) httpPort = "80";
  std::string domain(trimSpace(env("DOMAIN")));
  if (domain.empty()) domain = kDefaultDomain;

  std::vector<RunningServer> servers;
  if (domain == "none" || domain == "off" || domain == "disabled") {
    http::ServerOptions options;
    options.port = httpPort;
    auto server = std::make_unique<http::Server>(io, options, handler, http::Admission{});
    log.logf("START", "quillSparrow Server running on HTTP port %s (TLS disabled)", httpPort.c_str());
    log.log("START", kSecurityLine);
    if (auto err = server->listen()) {
      log.logf("ERROR", "Could not bind HTTP port %s: %s", httpPort.c_str(), err->c_str());
      stop.requestShutdownAfterFailure();
    } else {
      server->start();
    }
    servers.push_back(RunningServer{std::move(server)});
  } else {
    std::fprintf(stderr, "HTTPS modes are not available in this build; set DOMAIN=off for plain HTTP.\n");
    stop.requestShutdownAfterFailure();
  }

  writeStdout(rule() + "  [CLI] Interactive command console ready!\n" +
              "  Type 'help' or 'commands' to see all control commands.\n" + rule());

  stop.wait();

  log.log("STOP", "Server shutting down gracefully...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& s : servers) {
    if (auto err = s.server->shutdown(deadline))
      log.logf("WARN", "Error while shutting down server listener: %s", err->c_str());
  }
  log.log("STOP", "quillSparrow Server successfully stopped. Goodbye!");
  std::fflush(stdout);
  // Background tasks, the console and connections still open end with the process.
  std::_Exit(stop.exitStatus());
}

}  // namespace qs::server
