#include "client/exit_status.h"

#include "client/client_errors.h"
#include "ece/ece_errors.h"

namespace qs::client {

ExitStatus exitStatusFor(std::error_code code) {
  if (ece::isIntegrityFailure(code)) return kExitIntegrity;
  if (code == ece::EceErrc::BadLink) return kExitUsage;
  if (code == ece::EceErrc::UnsafeName) return kExitLocalFile;
  if (code.category() == std::generic_category()) return kExitLocalFile;
  if (code.category() != enumErrorCategory<ClientErrc>()) return kExitInternal;
  switch (static_cast<ClientErrc>(code.value())) {
    case ClientErrc::Usage: return kExitUsage;
    case ClientErrc::Network:
    case ClientErrc::ServerRefused:
    case ClientErrc::UploadGone: return kExitNetwork;
    case ClientErrc::LinkGone: return kExitLinkGone;
    case ClientErrc::LocalFile:
    case ClientErrc::Exists: return kExitLocalFile;
    case ClientErrc::Interrupted: return kExitInterrupted;
  }
  return kExitInternal;
}

}  // namespace qs::client
