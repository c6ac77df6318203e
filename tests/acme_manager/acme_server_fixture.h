#pragma once
// The real server binary in the automatic certificate mode, and what tests need around it: ports, a port held
// by another process, the certificate a handshake presents.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qs::testing {

inline constexpr const char* kAcmeDomain = "files.example.org";

// A port taken by a listener of the test's own, on every IPv4 address, so the server's bind of it fails.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int fd_ = -1;
};

struct AcmePorts {
  int http = 0;
  int https = 0;
  static AcmePorts fresh() {
    AcmePorts p;
    p.https = freePort();
    p.http = freePort();  // each call gives a port of its own
    return p;
  }
};

// Starts the server in dir (kept by the caller, so a second start finds the first one's cache).
inline std::unique_ptr<ServerProcess> startAcmeServer(const std::filesystem::path& dir, AcmePorts ports,
                                                      std::map<std::string, std::string> env) {
  std::map<std::string, std::string> all{{"DOMAIN", kAcmeDomain},
                                         {"HTTPS_PORT", std::to_string(ports.https)},
                                         {"HTTP_PORT", std::to_string(ports.http)}};
  for (auto& [k, v] : env) all[k] = v;
  return std::make_unique<ServerProcess>(ServerProcess::Options{dir, all, {}, true, {}});
}

// The event lines of the output (without their time stamps) that carry the tag.
inline std::vector<std::string> taggedLines(const std::string& output, const std::string& tag) {
  std::vector<std::string> out;
  std::string padded = tag;
  if (padded.size() < 9) padded.resize(9, ' ');
  const std::string marker = "] [" + padded + "] ";
  std::size_t at = 0;
  while ((at = output.find(marker, at)) != std::string::npos) {
    const auto end = output.find('\n', at);
    out.push_back(output.substr(at + marker.size(), end - at - marker.size()));
    at = end;
  }
  return out;
}

inline std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The serial number of the certificate that a handshake with this server name (none when empty) is shown;
// empty when the handshake failed.
inline std::string servedSerial(int port, const std::string& serverName) {
  std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
  if (serverName.empty()) {
    argv.push_back("-noservername");
  } else {
    argv.insert(argv.end(), {"-servername", serverName});
  }
  const auto hello = runCommand(argv, "", std::chrono::seconds(15));
  if (hello.out.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return {};
  const auto serial = runCommand({"openssl", "x509", "-noout", "-serial"}, hello.out);
  return serial.exitCode == 0 ? serial.out : std::string();
}


}  // namespace qs::testing
