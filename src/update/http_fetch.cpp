#include "update/http_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qs::update {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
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
  initCurlOnce();
  FetchOutcome outcome;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    outcome.error = "could not create an HTTP request";
    return outcome;
  }
  curl_slist* headerList = nullptr;
  for (const auto& h : request.headers) headerList = curl_slist_append(headerList, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(headerList, curl_slist_free_all);

  Transfer transfer{curl.get(), &callbacks, &outcome};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // other threads run beside us; no SIGALRM-based timeouts
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Plain HTTP would let anyone on the path swap the document or the binary.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caBundle.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && !outcome.responded) {
    outcome.responded = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
  }
  if (rc != CURLE_OK && !outcome.stoppedByCaller)
    outcome.error = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(rc));
  return outcome;
}

}  // namespace qs::update
