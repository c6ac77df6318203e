#pragma once
// The two things the command-line client does.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "client/retry.h"
#include "core/result.h"

namespace qs::client {

struct CommonOptions {
  std::string caBundle;
  bool progress = false;                      // draw progress on standard error
  const std::atomic<bool>* stop = nullptr;    // set by SIGINT/SIGTERM
  RetryPolicy retry;
  std::uint64_t limitRate = 0;                // bytes per second; 0: as fast as it goes
};

struct SendOptions {
  std::filesystem::path file;
  std::string server;  // the base address, "http://localhost:8080/"
  std::uint64_t chunk = 256u << 20;  // each PATCH ends with the server syncing it: fewer, longer ones stall less
  std::optional<std::filesystem::path> stateDir;  // nothing: no resume after the client stops
  CommonOptions common;
};

// Encrypts and uploads the file (resuming an earlier send of it when its state says so); the link.
Result<std::string> sendFile(const SendOptions& options);

struct ReceiveOptions {
  std::string link;
  std::filesystem::path dir = ".";
  bool force = false;
  CommonOptions common;
};

// Previews, tells the name and size on out, downloads and decrypts; the path of the file written.
Result<std::filesystem::path> receiveLink(const ReceiveOptions& options, std::ostream& out);

// The base address of a --server value: http:// or https:// with a host, ending in "/".
Result<std::string> serverBase(std::string_view url);

}  // namespace qs::client
