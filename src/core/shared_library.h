#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/error_category.h"
#include "core/result.h"

namespace qs {

// Why a library cannot be used. The lease's error names the library before the message.
enum class LibraryErrc {
  CannotBeLoaded = 1,  // the loader's own words are the detail when it gives any
  FunctionMissing,
  SetUpFailed,
};

}  // namespace qs

QS_ERROR_CODE_ENUM(qs, LibraryErrc);

namespace qs {

// A shared library loaded only while something uses it. libcurl and libpq, with the dozens of libraries they
// bring (GnuTLS, Kerberos, LDAP, ...), hold about 4 MiB of a server's memory that neither plain serving nor
// HTTPS needs; the server loads them for an update check or a certificate order, or for as long as it keeps
// its transfers in PostgreSQL, and lets them go afterwards.
class SharedLibrary {
 public:
  // resolve: finds the functions in a freshly loaded library and readies it, or says why it cannot be used.
  // retire: runs before the library is unloaded. Both run with no lease held.
  using Resolve = std::function<Result<void>(void* handle)>;
  SharedLibrary(std::string soname, Resolve resolve, std::function<void()> retire = {});
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Keeps the library loaded: the first lease loads it, the last one to go unloads it.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : library_(std::exchange(other.library_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    bool held() const { return library_ != nullptr; }

   private:
    friend class SharedLibrary;
    explicit Lease(SharedLibrary* library) : library_(library) {}
    SharedLibrary* library_ = nullptr;
  };

  Result<Lease> lease();
  bool loaded() const;

  // For resolve: the function of that name in the library, or false.
  template <class F>
  static bool find(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(symbol(handle, name));
    return out != nullptr;
  }

 private:
  static void* symbol(void* handle, const char* name);
  void release();

  const std::string soname_;
  const Resolve resolve_;
  const std::function<void()> retire_;
  mutable std::mutex mutex_;  // guards what follows, and loading and unloading
  std::size_t leases_ = 0;
  void* handle_ = nullptr;
};

}  // namespace qs
