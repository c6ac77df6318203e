#include "update/http_fetch.h"

#include <memory>

#include "core/curl_api.h"
#include "update/update_errc.h"

namespace qs::update {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

struct Transfer {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  const FetchCallbacks* callbacks = nullptr;
  FetchOutcome* outcome = nullptr;
  bool locationSeen = false;  // in the header block being read
};

// libcurl hands over the header blocks of every response, redirects included. Only the block of the final
// response is reported: a 3xx that names a Location is one libcurl is about to follow.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (startsWithNoCase(line, "HTTP/")) {
    t.locationSeen = false;
    return n;
  }
  if (startsWithNoCase(line, "location:")) {
    t.locationSeen = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  t.api->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return n;
  if (code >= 300 && code < 400 && t.locationSeen) return n;
  t.outcome->responded = true;
  t.outcome->status = code;
  if (t.callbacks->onResponse && !t.callbacks->onResponse(code)) {
    t.outcome->stoppedByCaller = true;
    return 0;
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.callbacks->onData && !t.callbacks->onData(std::string_view(data, n))) {
    t.outcome->stoppedByCaller = true;
    return 0;  // anything short of n makes libcurl stop with a write error
  }
  return n;
}

}  // namespace

FetchOutcome fetch(const FetchRequest& request, const FetchCallbacks& callbacks) {
  FetchOutcome outcome;
  const auto library = leaseCurl();  // declared first: it goes after the handle and the header list
  if (!library) {
    outcome.transport = library.error();
    return outcome;
  }
  const CurlApi& api = curlApi();
  const auto cleanup = [&api](CURL* handle) { api.easy_cleanup(handle); };
  std::unique_ptr<CURL, decltype(cleanup)> curl(api.easy_init(), cleanup);
  if (!curl) {
    outcome.transport = Error{UpdateErrc::RequestNotCreated};
    return outcome;
  }
  curl_slist* headerList = nullptr;
  for (const auto& h : request.headers) headerList = api.slist_append(headerList, h.c_str());
  const auto freeList = [&api](curl_slist* list) { api.slist_free_all(list); };
  std::unique_ptr<curl_slist, decltype(freeList)> headers(headerList, freeList);

  Transfer transfer{&api, curl.get(), &callbacks, &outcome};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // other threads run beside us; no SIGALRM-based timeouts
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Plain HTTP would let anyone on the path swap the document or the binary.
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caBundle.empty()) api.easy_setopt(c, CURLOPT_CAINFO, request.caBundle.c_str());
  if (headers) api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);

  const CURLcode rc = api.easy_perform(c);
  if (rc == CURLE_OK && !outcome.responded) {
    outcome.responded = true;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
  }
  if (rc != CURLE_OK && !outcome.stoppedByCaller)
    outcome.transport = Error{UpdateErrc::TransferFailed,
                              errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(api.easy_strerror(rc))};
  return outcome;
}

}  // namespace qs::update
