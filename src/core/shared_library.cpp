#include "core/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace qs {

SharedLibrary::SharedLibrary(std::string soname, std::function<std::optional<std::string>(void*)> resolve,
                             std::function<void()> retire)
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
      return Error{Unclassified{}, why ? std::string(why) : soname_ + ": cannot be loaded"};
    }
    if (auto failure = resolve_(handle)) {
      ::dlclose(handle);
      return Error{Unclassified{}, soname_ + ": " + *failure};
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
