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
  MetricsWithoutToken,                   // a metrics listener beyond loopback would answer anyone
};

}  // namespace qs::server

QS_ERROR_CODE_ENUM(qs::server, StartErrc);
