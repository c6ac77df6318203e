#pragma once
// The exit statuses scripts can rely on, one per kind of failure.
#include <system_error>

namespace qs::client {

enum ExitStatus : int {
  kExitOk = 0,
  kExitInternal = 1,   // a failure of the client itself (the encryption library, memory)
  kExitUsage = 2,      // the command line or the link is malformed
  kExitNetwork = 3,    // the server could not be reached, kept failing, or refused the request
  kExitLinkGone = 4,   // the link has been used or has expired
  kExitIntegrity = 5,  // the payload failed verification: damaged, cut short, or not for this link
  kExitLocalFile = 6,  // a local file could not be read or written, exists already, or the sent name is unusable
  kExitInterrupted = 130,
};

ExitStatus exitStatusFor(std::error_code code);

}  // namespace qs::client
