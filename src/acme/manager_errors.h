#pragma once
// Why the certificate manager has no certificate to offer. An order's own failure keeps the ACME client's code.
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"

namespace qs::acme {

enum class ManagerErrc {
  NotIssuable = 1,      // the configured CA will never issue for the domain
  BackingOff,           // an order failed and the next one waits for the backoff
  DueOnArrival,         // the CA's certificate was already due for renewal when it arrived
  UnusableCertificate,  // a cached or issued certificate that cannot be served
  Stopped,
};

inline const char* errorCategoryName(ManagerErrc) { return "acme.manager"; }

inline std::string_view errorMessage(ManagerErrc e) {
  switch (e) {
    case ManagerErrc::NotIssuable: return "the configured CA cannot issue a certificate for the domain";
    case ManagerErrc::BackingOff: return "the last certificate order failed and the next one waits";
    case ManagerErrc::DueOnArrival: return "the CA's last certificate was due for renewal when it arrived";
    case ManagerErrc::UnusableCertificate: return "the certificate cannot be used";
    case ManagerErrc::Stopped: return "the certificate manager stopped";
  }
  return "unknown certificate manager error";
}

}  // namespace qs::acme

QS_ERROR_CODE_ENUM(qs::acme, ManagerErrc);
