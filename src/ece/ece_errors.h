#pragma once
// How reading or writing the transfer format fails. Everything but BadLink and Crypto means the payload is not
// what the link's sender encrypted: damaged, cut short, rearranged, or for another key.
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"

namespace qs::ece {

enum class EceErrc {
  BadLink = 1,         // the link is not "<base>#<22 characters of base64url>"
  Crypto,              // OpenSSL failed (memory): the library's words as the detail
  BadHeader,           // the content coding's header is cut short or its record size is out of range
  Authentication,      // a record does not verify: a wrong key, an altered byte, or a record in another place
  BadPadding,          // a record has no delimiter, a foreign delimiter, or non-zero bytes after it
  Truncated,           // the payload ends before its last record
  TrailingData,        // bytes follow the last record
  BadFileHeader,       // the encrypted file header is not the JSON object it must be: why as the detail
  SizeMismatch,        // the file bytes do not add up to the size the header gives
  HeaderChanged,       // the download's header differs from the preview's
  UnsafeName,          // the sender's file name cannot be used as a local name
};

// True for the codes that mean the payload failed verification.
bool isIntegrityFailure(std::error_code code);

}  // namespace qs::ece

QS_ERROR_CODE_ENUM(qs::ece, EceErrc);
