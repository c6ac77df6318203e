#pragma once
// Why the server refuses to start with the environment it was given. Each message is the whole line the
// operator reads on standard error.
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"

namespace qs::server {

enum class StartErrc {
  NodeIdTooLong = 1,
  NodeIdCharacters,
  SharedStoreWithAutomaticCertificates,  // a CA's challenges would reach whichever node the balancer picks
};

const char* errorCategoryName(StartErrc);
std::string_view errorMessage(StartErrc e);
inline std::error_code make_error_code(StartErrc e) { return qs::makeErrorCode(e); }

}  // namespace qs::server

template <>
struct std::is_error_code_enum<qs::server::StartErrc> : std::true_type {};
