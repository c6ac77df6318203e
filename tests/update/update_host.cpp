#include "update/update_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/format.h"
#include "support/process.h"

#ifndef QS_UPDATE_HOST_SCRIPT
#error "QS_UPDATE_HOST_SCRIPT must name update_host.py"
#endif

namespace qs::update::testing {
namespace fs = std::filesystem;
using qs::testing::readFile;
using qs::testing::writeFile;

std::string runTool(const std::vector<std::string>& argv) {
  const auto result = qs::testing::runCommand(argv);
  if (result.exitCode != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + result.err);
  }
  return result.out;
}

namespace {

// Reads the host's first output line ("PORT <n>"), waiting at most 30 seconds for it.
int readPortLine(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!text.starts_with("PORT ")) return 0;
  return std::stoi(text.substr(5));
}

std::string signWith(const fs::path& key, const fs::path& scratch, const std::string& content) {
  const fs::path in = scratch / "to-sign", sig = scratch / "signature";
  writeFile(in, content);
  runTool({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", in.string(), "-out",
           sig.string()});
  return std::string(trimSpace(runTool({"openssl", "base64", "-A", "-in", sig.string()})));
}

}  // namespace

UpdateHost& UpdateHost::shared() {
  static UpdateHost host;
  return host;
}

UpdateHost::UpdateHost() {
  const fs::path d = dir_.path();
  root_ = d / "root";
  fs::create_directories(root_);
  caCert_ = d / "ca.crt";
  releaseKey_ = d / "release.key";
  otherKey_ = d / "other.key";
  log_ = d / "requests.log";
  writeFile(log_, "");

  runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", (d / "ca.key").string(), "-out", caCert_.string(), "-days", "2", "-subj",
           "/CN=Update Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  runTool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           (d / "host.key").string(), "-out", (d / "host.csr").string(), "-subj", "/CN=127.0.0.1"});
  writeFile(d / "host.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  runTool({"openssl", "x509", "-req", "-in", (d / "host.csr").string(), "-CA", caCert_.string(), "-CAkey",
           (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "host.crt").string(), "-days", "2",
           "-extfile", (d / "host.ext").string()});
  runTool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", releaseKey_.string()});
  runTool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", otherKey_.string()});
  const fs::path der = d / "release.pub.der";
  runTool({"openssl", "pkey", "-in", releaseKey_.string(), "-pubout", "-outform", "DER", "-out", der.string()});
  publicKeyDer_ = std::string(trimSpace(runTool({"openssl", "base64", "-A", "-in", der.string()})));

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string script = QS_UPDATE_HOST_SCRIPT;
  std::vector<std::string> args{"python3",  script,
                                "--cert",   (d / "host.crt").string(),
                                "--key",    (d / "host.key").string(),
                                "--root",   root_.string(),
                                "--log",    log_.string(),
                                "--lifetime", "600"};
  // Made before the fork: a child that allocates could wait forever for a lock another thread held.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  port_ = readPortLine(out[0]);
  ::close(out[0]);
  if (port_ == 0) throw std::runtime_error("the update host did not start");
}

UpdateHost::~UpdateHost() {
  if (stdinFd_ >= 0) ::close(stdinFd_);  // the host stops when its standard input ends
  if (pid_ <= 0) return;
  for (int i = 0; i < 300; ++i) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

std::string UpdateHost::uniquePath(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string prefix = info ? std::string(info->test_suite_name()) + "." + info->name() : "t";
  for (char& c : prefix)
    if (c == '/') c = '_';
  return prefix + "-" + std::to_string(++counter_) + "/" + name;
}

void UpdateHost::put(const std::string& path, const std::string& content) {
  const fs::path p = root_ / path;
  fs::create_directories(p.parent_path());
  writeFile(p, content);
}

std::string UpdateHost::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string UpdateHost::publicKeyPem() const {
  return runTool({"openssl", "pkey", "-in", releaseKey_.string(), "-pubout"});
}

std::string UpdateHost::publicKeyRawBase64() const {
  const fs::path der = dir_.path() / "release.pub.der", raw = dir_.path() / "release.pub.raw";
  const std::string bytes = readFile(der);
  writeFile(raw, bytes.substr(bytes.size() - 32));  // the key follows the fixed 12-byte algorithm header
  return std::string(trimSpace(runTool({"openssl", "base64", "-A", "-in", raw.string()})));
}

std::string UpdateHost::sign(const std::string& content) const { return signWith(releaseKey_, dir_.path(), content); }

std::string UpdateHost::signWithOtherKey(const std::string& content) const {
  return signWith(otherKey_, dir_.path(), content);
}

UpdateSettings UpdateHost::settingsFor(const std::string& documentPath) const {
  UpdateSettings s;
  s.versionURL = url(documentPath);
  s.caBundle = caBundle().string();
  s.publicKey = publicKeyDerBase64();
  s.startupDelay = std::chrono::milliseconds(0);
  return s;
}

std::vector<std::string> UpdateHost::requestedPaths() const {
  std::vector<std::string> out;
  std::istringstream lines(readFile(log_));
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line).at("path").get<std::string>());
  return out;
}

std::vector<std::pair<std::string, std::string>> UpdateHost::headersOfLastRequest(const std::string& path) const {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(readFile(log_));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const auto entry = nlohmann::ordered_json::parse(line);
    if (entry.at("path") != path) continue;
    out.clear();
    for (const auto& [k, v] : entry.at("headers").items()) out.emplace_back(k, v.get<std::string>());
  }
  return out;
}

}  // namespace qs::update::testing
