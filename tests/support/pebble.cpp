#include "support/pebble.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace qs::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPebble = "/usr/bin/pebble";
constexpr const char* kChalltestsrv = "/usr/bin/pebble-challtestsrv";

void run(const std::vector<std::string>& argv) {
  const auto r = runCommand(argv);
  if (r.exitCode != 0) throw std::runtime_error(argv.front() + " failed: " + r.err);
}

// A CA and, signed by it, the certificate of pebble's HTTPS listeners (Debian ships none).
void makeApiCertificate(const TempDir& dir) {
  const std::string d = dir.path().string() + "/";
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
       "-subj", "/CN=pebble test api CA", "-keyout", d + "ca.key", "-out", d + "ca.pem"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
       "-keyout", d + "api.key", "-out", d + "api.csr"});
  writeFile(dir / "api.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n");
  run({"openssl", "x509", "-req", "-in", d + "api.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key", "-CAcreateserial",
       "-days", "30", "-extfile", d + "api.ext", "-out", d + "api.pem"});
}

}  // namespace

bool Pebble::installed() { return ::access(kPebble, X_OK) == 0 && ::access(kChalltestsrv, X_OK) == 0; }

Pebble::Pebble(PebbleOptions options) : options_(options) {
  makeApiCertificate(dir_);
  // Ports are picked free but only taken when the programs bind them, and other tests on this machine pick
  // ports too. A program that loses the race ends with "address already in use": start again on new ports.
  for (int attempt = 1;; ++attempt) {
    try {
      launch();
      return;
    } catch (const std::runtime_error& e) {
      if (attempt == 5 || std::string_view(e.what()).find("address already in use") == std::string_view::npos) throw;
      pebble_.reset();
      challtestsrv_.reset();
    }
  }
}

void Pebble::launch() {
  acmePort_ = freePort();
  managementPort_ = freePort();
  dnsPort_ = freePort();
  challengeManagementPort_ = freePort();
  httpPort_ = options_.httpPort != 0 ? options_.httpPort : freePort();
  tlsPort_ = options_.tlsPort != 0 ? options_.tlsPort : freePort();

  const std::string http01 = options_.httpPort == 0 ? "127.0.0.1:" + std::to_string(httpPort_) : "";
  challtestsrv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
      .workDir = dir_ / "challtestsrv",
      .env = {},
      .args = {"-dns01", "127.0.0.1:" + std::to_string(dnsPort_), "-http01", http01, "-https01", "", "-tlsalpn01", "",
               "-management", "127.0.0.1:" + std::to_string(challengeManagementPort_), "-defaultIPv4", "127.0.0.1",
               "-defaultIPv6", ""},
      .keepStdinOpen = false,
      .executable = kChalltestsrv});
  const auto challtestsrvLog = [this] { return challtestsrv_->output() + challtestsrv_->errors(); };
  // The management server starts last; a listener that cannot bind ends the program at once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (challtestsrvLog().find("Starting management server") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && !challtestsrv_->waitExit(0ms))
    std::this_thread::sleep_for(10ms);
  const bool listening = challtestsrv_->waitForPort(challengeManagementPort_, 10s) &&
                         (options_.httpPort != 0 || challtestsrv_->waitForPort(httpPort_, 10s));
  std::this_thread::sleep_for(100ms);
  if (!listening || challtestsrv_->waitExit(0ms) ||
      challtestsrvLog().find("address already in use") != std::string::npos)
    throw std::runtime_error("pebble-challtestsrv did not start: " + challtestsrvLog());

  std::string config = R"({"pebble": {"listenAddress": "127.0.0.1:)" + std::to_string(acmePort_) +
                       R"(", "managementListenAddress": "127.0.0.1:)" + std::to_string(managementPort_) +
                       R"(", "certificate": "api.pem", "privateKey": "api.key", "httpPort": )" +
                       std::to_string(httpPort_) + R"(, "tlsPort": )" + std::to_string(tlsPort_);
  if (options_.certificateValiditySeconds)
    config += R"(, "certificateValidityPeriod": )" + std::to_string(*options_.certificateValiditySeconds);
  config += "}}\n";
  writeFile(dir_ / "pebble.json", config);
  start();
}

Pebble::~Pebble() = default;

void Pebble::start() {
  pebble_.reset();
  // Relative paths in the configuration resolve against pebble's working directory.
  pebble_ = std::make_unique<ServerProcess>(
      ServerProcess::Options{.workDir = dir_.path(),
                             .env = {{"PEBBLE_VA_NOSLEEP", "1"},
                                     {"PEBBLE_WFE_NONCEREJECT", std::to_string(options_.nonceRejectPercent)},
                                     {"PEBBLE_AUTHZREUSE", std::to_string(options_.authzReusePercent)}},
                             .args = {"-config", "pebble.json", "-dnsserver", "127.0.0.1:" + std::to_string(dnsPort_)},
                             .keepStdinOpen = false,
                             .executable = kPebble});
  // Pebble prints its listening lines before it opens the files of its certificate, so only an answering
  // directory shows that it is up.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", "--cacert",
                               apiCaFile().string(), directoryUrl()},
                              {}, 5s);
    // Both listeners must be this pebble's: they present the certificate made for it.
    if (r.out == "200" && managementAnswers() && !pebble_->waitExit(0ms)) return;
    if (pebble_->waitExit(0ms)) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string out = log();
  pebble_.reset();
  throw std::runtime_error("pebble did not start: " + out);
}

void Pebble::stop() {
  if (!pebble_) return;
  pebble_->signal(SIGTERM);
  if (!pebble_->waitExit(5s)) pebble_->signal(SIGKILL);
  pebble_->waitExit(5s);
}

bool Pebble::running() const { return pebble_ && !pebble_->waitExit(0ms); }

std::string Pebble::log() const { return pebble_ ? pebble_->output() + pebble_->errors() : std::string{}; }

std::string Pebble::directoryUrl() const { return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir"; }

fs::path Pebble::apiCaFile() const { return dir_ / "ca.pem"; }

bool Pebble::managementAnswers() const {
  const auto r = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", "--cacert",
                             apiCaFile().string(), "https://127.0.0.1:" + std::to_string(managementPort_) + "/roots/0"},
                            {}, 5s);
  return r.out == "200";
}

std::string Pebble::fetchManagement(const std::string& path) const {
  const auto r = runCommand({"curl", "-sf", "--max-time", "5", "--cacert", apiCaFile().string(),
                             "https://127.0.0.1:" + std::to_string(managementPort_) + path});
  if (r.exitCode != 0) throw std::runtime_error("pebble's management port did not give " + path);
  return r.out;
}

std::string Pebble::rootPem() const { return fetchManagement("/roots/0"); }
std::string Pebble::intermediatePem() const { return fetchManagement("/intermediates/0"); }

bool Pebble::manage(const std::string& path, const std::string& json) const {
  const auto r = runCommand({"curl", "-sf", "--max-time", "5", "-X", "POST", "--data-binary", json,
                             "http://127.0.0.1:" + std::to_string(challengeManagementPort_) + path});
  return r.exitCode == 0;
}

bool Pebble::addHttp01(const std::string& token, const std::string& content) const {
  return manage("/add-http01", R"({"token":")" + token + R"(","content":")" + content + R"("})");
}

bool Pebble::removeHttp01(const std::string& token) const {
  return manage("/del-http01", R"({"token":")" + token + R"("})");
}

}  // namespace qs::testing
