#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qs::update {

// One HTTPS GET through libcurl: certificate verified, redirects followed (at most 10, HTTPS only), one
// overall time limit covering connection, redirects and body.
struct FetchRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{5000};
  std::string caBundle;  // empty: the system's trust store
};

struct FetchOutcome {
  bool responded = false;  // the final response's header block arrived
  long status = 0;         // its status code
  bool stoppedByCaller = false;
  // Fails when the transfer did not complete and the caller did not stop it: libcurl missing, no handle
  // (UpdateErrc::RequestNotCreated), or libcurl's own failure (UpdateErrc::TransferFailed, its text as the detail).
  Result<void> transport;
};

struct FetchCallbacks {
  // Called once with the final response's status before any body byte; false stops the transfer.
  std::function<bool(long status)> onResponse;
  // Called with each piece of the body; false stops the transfer.
  std::function<bool(std::string_view data)> onData;
};

FetchOutcome fetch(const FetchRequest& request, const FetchCallbacks& callbacks);

}  // namespace qs::update
