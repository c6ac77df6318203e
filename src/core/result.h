#pragma once
#include <string>
#include <system_error>
#include <variant>

namespace qs {

// An error as the system reports it: a text that fills a "%v" placeholder.
struct Error {
  std::string text;
  static Error fromCode(const std::error_code& ec) { return Error{ec.message()}; }
};

// A value or an error, returned by operations that may fail (callers log or answer the client).
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}       // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}   // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qs
