#pragma once
// Fixtures for the connection-level tests: a server in the manual certificate mode with a self-signed pair,
// and raw TCP clients from chosen loopback addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "server_fixture.h"
#include "support/raw_connection.h"

namespace qs::testing {

// A self-signed pair for localhost and 127.0.0.1, made once per test process with the openssl tool.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;

  static const TestCertificate& get() {
    static TempDir dir;
    static const TestCertificate pair = [] {
      TestCertificate p{dir / "cert.pem", dir / "key.pem"};
      const auto r = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                                 "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", p.key.string(), "-out",
                                 p.cert.string()});
      if (r.exitCode != 0) throw std::runtime_error("openssl req failed: " + r.err);
      return p;
    }();
    return pair;
  }
};

// Waits until the process's standard output, from offset on, holds text.
inline bool waitForOutputAfter(const ServerProcess& p, std::size_t offset, const std::string& text,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string out = p.output();
    if (out.size() > offset && out.find(text, offset) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct TlsServerOptions {
  std::map<std::string, std::string> env;
  std::string configJson;                      // written to config.json before the start when not empty
  std::map<std::string, std::string> files;    // more files for the working directory: name and content
  bool installPair = true;                     // the test pair as cert.pem and key.pem
};

// A server process in the manual certificate mode: HTTPS and the plain fallback on two free loopback ports.
struct TlsServer {
  explicit TlsServer(TlsServerOptions o = {}) {
    httpsPort = freePort();
    httpPort = freePort();  // each call gives a port of its own
    if (o.installPair) {
      std::filesystem::copy_file(TestCertificate::get().cert, dir / "cert.pem");
      std::filesystem::copy_file(TestCertificate::get().key, dir / "key.pem");
    }
    for (const auto& [name, content] : o.files) writeFile(dir / name, content);
    if (!o.configJson.empty()) writeFile(dir / "config.json", o.configJson);
    std::map<std::string, std::string> env{{"HTTPS_PORT", std::to_string(httpsPort)},
                                           {"HTTP_PORT", std::to_string(httpPort)}};
    for (auto& [k, v] : o.env) env[k] = v;
    process = std::make_unique<ServerProcess>(ServerProcess::Options{dir.path(), env, {}, true, {}});
  }

  // Both servers listen once the console banner is out; only the plain port is probed, because a bare
  // connect to the HTTPS port is itself a failed handshake.
  bool ready() { return process->waitForOutput("Type 'help' or 'commands'") && process->waitForPort(httpPort); }

  std::string httpsUrl(const std::string& pathAndQuery) const {
    return "https://127.0.0.1:" + std::to_string(httpsPort) + pathAndQuery;
  }
  std::string httpUrl(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(httpPort) + pathAndQuery;
  }
  // curl trusting the test pair.
  CommandResult curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "--cacert", TestCertificate::get().cert.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  }

  TempDir dir;
  int httpsPort = 0;
  int httpPort = 0;
  std::unique_ptr<ServerProcess> process;
};

inline std::string configWithFail2Ban(bool enabled, int threshold) {
  return "{\"fail2ban\": {\"enabled\": " + std::string(enabled ? "true" : "false") +
         ", \"threshold\": " + std::to_string(threshold) + ", \"window_seconds\": 60, \"ban_duration_minutes\": 30}}\n";
}

inline TlsServerOptions withConfig(std::string configJson) {
  TlsServerOptions o;
  o.configJson = std::move(configJson);
  return o;
}

inline const std::string kVersionRequest = "GET /version HTTP/1.1\r\nHost: test\r\n\r\n";
inline const std::string kVersionDocument =
    "{\"name\":\"quillSparrow Server\",\"release_date\":\"2026-11-26\",\"version\":\"3.1.0\"}\n";

// True when the connection carries a request and its answer: the server admitted it.
inline bool answersVersion(RawConnection& c) {
  c.send(kVersionRequest);
  const auto r = c.read(std::chrono::seconds(10), kVersionDocument);
  return r.data.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && r.data.find(kVersionDocument) != std::string::npos;
}

// True when the server closed the connection without reading or answering the request sent on it.
inline bool closedUnanswered(RawConnection& c) {
  c.send(kVersionRequest);
  const auto r = c.read(std::chrono::seconds(10));
  return r.closed && r.data.empty();
}

}  // namespace qs::testing
