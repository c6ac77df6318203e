#include "core/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace qs {

const char* errorCategoryName(LibraryErrc) { return "shared library"; }

std::string_view errorMessage(LibraryErrc e) {
  switch (e) {
    case LibraryErrc::CannotBeLoaded:
      return "cannot be loaded";
    case LibraryErrc::FunctionMissing:
      return "a function is missing";
    case LibraryErrc::SetUpFailed:
      return "its global set-up failed";
  }
  return "unknown";
}

SharedLibrary::SharedLibrary(std::string soname, Resolve resolve, std::function<void()> retire)
    : soname_(std::move(soname)), resolve_(std::move(resolve)), retire_(std::move(retire)) {}

SharedLibrary::Lease& SharedLibrary::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (library_) library_->release();
    library_ = std::exchange(other.library_, nullptr);
  }
  return *this;
}

SharedLibrary::Lease::~Lease() {
  if (library_) library_->release();
}

Result<SharedLibrary::Lease> SharedLibrary::lease() {
  std::lock_guard lock(mutex_);
  if (leases_ == 0) {
    void* handle = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return Error{LibraryErrc::CannotBeLoaded,
                   why ? std::string(why) : soname_ + ": " + std::string(errorMessage(LibraryErrc::CannotBeLoaded))};
    }
    if (auto ready = resolve_(handle); !ready) {
      ::dlclose(handle);
      return Error{ready.error().code, soname_ + ": " + ready.error().message()};
    }
    handle_ = handle;
  }
  ++leases_;
  return Lease(this);
}

void* SharedLibrary::symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

bool SharedLibrary::loaded() const {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr;
}

void SharedLibrary::release() {
  std::lock_guard lock(mutex_);
  if (--leases_ > 0) return;
  if (retire_) retire_();
  ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace qs
