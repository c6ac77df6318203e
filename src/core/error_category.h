#pragma once
// One error category per subsystem enum, all of one shape. After its enum's namespace closes, a subsystem
// writes QS_ERROR_CODE_ENUM(qs::acme, AcmeErrc); and defines in its .cpp
//   const char* errorCategoryName(AcmeErrc);      // "acme", "http.body", ...
//   std::string_view errorMessage(AcmeErrc);      // each value's message
// The category itself is made here, once per enum.
#include <string>
#include <string_view>
#include <system_error>

namespace qs {

template <class E>
class EnumErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return errorCategoryName(E{}); }
  std::string message(int value) const override { return std::string(errorMessage(static_cast<E>(value))); }
};

template <class E>
const std::error_category& enumErrorCategory() {
  static const EnumErrorCategory<E> category;
  return category;
}

template <class E>
std::error_code makeErrorCode(E e) {
  return {static_cast<int>(e), enumErrorCategory<E>()};
}

}  // namespace qs

// Declares the enum's category functions and make_error_code in its namespace, and marks it an error code
// enum, so that a value of it converts to std::error_code and compares with one.
#define QS_ERROR_CODE_ENUM(Namespace, Enum)                                                     \
  namespace Namespace {                                                                         \
  const char* errorCategoryName(Enum);                                                          \
  std::string_view errorMessage(Enum);                                                          \
  inline std::error_code make_error_code(Enum e) { return ::qs::makeErrorCode(e); }             \
  }                                                                                             \
  template <>                                                                                   \
  struct std::is_error_code_enum<Namespace::Enum> : std::true_type {}
