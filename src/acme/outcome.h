#pragma once
// What each step of the ACME flow returns: its value, or the Failure that ends the flow.
#include <utility>
#include <variant>

#include "acme/acme_client.h"

namespace qs::acme {

template <class T>
using Outcome = std::variant<T, Failure>;

inline Failure failure(AcmeErrc code, std::string detail, std::optional<std::chrono::seconds> retryAfter = {}) {
  return Failure{make_error_code(code), std::move(detail), retryAfter};
}

template <class T>
const Failure* failed(const Outcome<T>& o) {
  return std::get_if<Failure>(&o);
}

}  // namespace qs::acme
