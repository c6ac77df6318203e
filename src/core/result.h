#pragma once
// How an operation fails: a code that callers decide on, one enum per subsystem registered as an error
// category (see error_category.h), and the particulars that the code cannot hold for the line that
// reports it. Nothing compares the detail: it is only ever logged or answered.
#include <boost/system/result.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/error_category.h"

namespace qs {

struct Error {
  std::error_code code;
  // The whole human text when the failure site composed one (the operation, the path, the peer's own
  // words); empty when the code's own message says it all.
  std::string detail;

  Error() = default;
  Error(std::error_code c, std::string d = {}) : code(c), detail(std::move(d)) {}  // NOLINT(google-explicit-constructor)
  template <class E>
    requires std::is_error_code_enum_v<E>
  Error(E e, std::string d = {}) : code(make_error_code(e)), detail(std::move(d)) {}  // NOLINT(google-explicit-constructor)

  // What the operator or the client reads.
  std::string message() const { return detail.empty() ? code.message() : detail; }
};

// errno's text, as strerror words it.
inline std::string errnoText(int err) { return std::generic_category().message(err); }

// A system call's failure as "what: reason", keeping errno as the code.
inline Error systemError(int err, std::string_view what) {
  return Error{std::error_code(err, std::generic_category()), std::string(what) + ": " + errnoText(err)};
}

// A subsystem's failure whose message is followed by the particulars: "message: particulars".
template <class E>
  requires std::is_error_code_enum_v<E>
Error errorWith(E e, std::string_view particulars) {
  std::error_code ec = make_error_code(e);
  return Error{ec, ec.message() + ": " + std::string(particulars)};
}

// A value or the Error that prevented it; Result<void> for operations that only succeed or fail.
template <class T>
using Result = boost::system::result<T, Error>;

// What result::value() throws when asked for a value that is not there.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::system_error(e.code, e.message());
}

}  // namespace qs
