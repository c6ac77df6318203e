#pragma once
#include <curl/curl.h>

#include "core/result.h"
#include "core/shared_library.h"

namespace qs {

// The libcurl functions the server calls. Valid while a lease from leaseCurl() is held.
struct CurlApi {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_getdate) getdate = nullptr;
};

// libcurl loaded, its global state set up, for as long as the lease is held. Everything made with it (handles,
// header lists) goes before the lease; texts it hands out are copied before it goes. The error says why
// libcurl cannot be used (not installed, a function missing, its set-up failed).
Result<SharedLibrary::Lease> leaseCurl();
const CurlApi& curlApi();
bool curlLoaded();

}  // namespace qs
