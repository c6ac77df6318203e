#pragma once
// How the command-line client's transfers fail, apart from the format's own failures (ece/ece_errors.h). Each
// code maps to one of the exit statuses that scripts rely on (see exit_status.h).
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"

namespace qs::client {

enum class ClientErrc {
  Usage = 1,      // the command line is not one the client understands
  Network,        // the server could not be reached, or the connection kept breaking: libcurl's words as detail
  ServerRefused,  // the server answered with an error: its status and text as the detail
  LinkGone,       // the server does not know the token: the link was used or has expired
  UploadGone,     // the upload in progress is no longer known to the server
  LocalFile,      // a local file could not be read or written: the path and the reason as detail
  Exists,         // the file to write exists already (and --force was not given)
  Interrupted,    // stopped by a signal
};

}  // namespace qs::client

QS_ERROR_CODE_ENUM(qs::client, ClientErrc);
