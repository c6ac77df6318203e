#pragma once
// How a step of the ACME flow fails: an AcmeErrc and the detail for the operator's log.
#include <string>
#include <utility>

#include "acme/acme_client.h"

namespace qs::acme {

// The detail goes to the operator's log as one line: it often quotes the CA, so control characters are
// replaced and the length is bounded.
inline Error failure(AcmeErrc code, std::string detail) {
  constexpr std::size_t kMaxDetail = 1000;
  if (detail.size() > kMaxDetail) detail = detail.substr(0, kMaxDetail) + "...";
  for (char& ch : detail)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  return Error{code, std::move(detail)};
}

}  // namespace qs::acme
