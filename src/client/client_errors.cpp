#include "client/client_errors.h"

namespace qs::client {

const char* errorCategoryName(ClientErrc) { return "client"; }

std::string_view errorMessage(ClientErrc e) {
  switch (e) {
    case ClientErrc::Usage: return "Invalid command line";
    case ClientErrc::Network: return "The server could not be reached";
    case ClientErrc::ServerRefused: return "The server refused the request";
    case ClientErrc::LinkGone: return "This link has been used or has expired";
    case ClientErrc::UploadGone: return "The server no longer knows this upload";
    case ClientErrc::LocalFile: return "A local file could not be used";
    case ClientErrc::Exists: return "The file exists already (use --force to replace it)";
    case ClientErrc::Interrupted: return "Interrupted";
  }
  return "Unknown client error";
}

}  // namespace qs::client
