#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "update/update.h"

namespace qs::update::testing {

// The update host the tests talk to: a Python HTTPS server on 127.0.0.1 with a certificate from a CA made
// for this run, serving files that the tests put under its root, plus an Ed25519 release key pair. One host
// serves the whole test binary; it stops when the binary ends.
class UpdateHost {
 public:
  static UpdateHost& shared();

  UpdateHost();
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // A fresh path below the root for one test's files, so tests never see each other's documents.
  std::string uniquePath(const std::string& name);
  void put(const std::string& path, const std::string& content);
  std::string url(const std::string& path) const;  // "https://127.0.0.1:<port>/<path>"
  int port() const { return port_; }

  const std::filesystem::path& caBundle() const { return caCert_; }
  const std::string& publicKeyDerBase64() const { return publicKeyDer_; }  // as QS_RELEASE_PUBLIC_KEY takes it
  std::string publicKeyPem() const;
  std::string publicKeyRawBase64() const;   // the bare 32 key bytes
  std::string sign(const std::string& content) const;  // base64 Ed25519 signature with the release key
  std::string signWithOtherKey(const std::string& content) const;

  // Settings aimed at a version document path on this host, trusting the test CA and the release key.
  UpdateSettings settingsFor(const std::string& documentPath) const;

  // The request paths received so far, in order, and the headers of the last request for a path.
  std::vector<std::string> requestedPaths() const;
  std::vector<std::pair<std::string, std::string>> headersOfLastRequest(const std::string& path) const;

 private:
  qs::testing::TempDir dir_;
  std::filesystem::path root_, caCert_, releaseKey_, otherKey_, log_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  int counter_ = 0;
  std::string publicKeyDer_;
};

// Runs openssl (or another tool) and fails the current test when it does not exit 0; returns its output.
std::string runTool(const std::vector<std::string>& argv);

}  // namespace qs::update::testing
