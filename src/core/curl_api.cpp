#include "core/curl_api.h"

namespace qs {

namespace {

constexpr auto find = [](void* handle, const char* name, auto& out) { return SharedLibrary::find(handle, name, out); };

CurlApi api;                                               // written only while no lease is held
decltype(&::curl_global_cleanup) globalCleanup = nullptr;  // likewise

Result<void> resolve(void* h) {
  CurlApi a;
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_global_cleanup) cleanup = nullptr;
  if (!find(h, "curl_easy_init", a.easy_init) || !find(h, "curl_easy_cleanup", a.easy_cleanup) ||
      !find(h, "curl_easy_reset", a.easy_reset) || !find(h, "curl_easy_setopt", a.easy_setopt) ||
      !find(h, "curl_easy_perform", a.easy_perform) || !find(h, "curl_easy_getinfo", a.easy_getinfo) ||
      !find(h, "curl_easy_strerror", a.easy_strerror) || !find(h, "curl_slist_append", a.slist_append) ||
      !find(h, "curl_slist_free_all", a.slist_free_all) || !find(h, "curl_getdate", a.getdate) ||
      !find(h, "curl_global_init", globalInit) || !find(h, "curl_global_cleanup", cleanup))
    return Error{LibraryErrc::FunctionMissing};
  // Not safe beside other libcurl calls; none can run, as no lease is held.
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error{LibraryErrc::SetUpFailed};
  api = a;
  globalCleanup = cleanup;
  return {};
}

// Never destroyed: a thread that still holds a lease when the process exits may let it go after static
// destruction.
SharedLibrary& library() {
  static SharedLibrary& lib = *new SharedLibrary("libcurl.so.4", resolve, [] { globalCleanup(); });
  return lib;
}

}  // namespace

Result<SharedLibrary::Lease> leaseCurl() { return library().lease(); }
const CurlApi& curlApi() { return api; }

bool curlLoaded() { return library().loaded(); }

}  // namespace qs
