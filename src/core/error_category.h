#pragma once
// One error category per subsystem enum, all of one shape. A subsystem declares, next to its enum:
//   const char* errorCategoryName(MyErrc);        // "acme", "http.body", ...
//   std::string_view errorMessage(MyErrc);        // each value's message
//   inline std::error_code make_error_code(MyErrc e) { return qs::makeErrorCode(e); }
// and specializes std::is_error_code_enum; the category itself is made here once per enum.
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
