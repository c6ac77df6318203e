#pragma once
// How an update check, a download or its verification fails. The version host's and libcurl's own words
// travel as the detail; the code says which step failed.
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"

namespace qs::update {

enum class UpdateErrc {
  VersionDocumentInvalid = 1,  // not JSON, or a member of the wrong type
  UnexpectedStatus,            // the host answered with another status than 200
  RequestNotCreated,           // libcurl gave no handle
  TransferFailed,              // libcurl's own failure (connection, TLS, time limit, redirects)
  NoReleaseKey,
  ReleaseKeyInvalid,
  NoSignature,
  SignatureInvalid,
  SignatureMismatch,
  DownloadUnreadable,  // the downloaded file could not be read back for its check
};

}  // namespace qs::update

QS_ERROR_CODE_ENUM(qs::update, UpdateErrc);
