#include "acme/transport.h"

#include "core/curl_api.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace qs::acme {
namespace {

// No ACME answer comes near this; a larger one is not the protocol and must not fill memory.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// The lambda takes unsigned char because std::isspace is undefined for negative values. A string
// of blanks is emptied by the first erase, and the second then has nothing to do.
std::string trim(std::string s) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

struct Collect {
  HttpAnswer* answer;
  bool tooLarge = false;
};

// libcurl passes one header line per call, not null-terminated, hence the explicit length.
// Returning anything but n would abort the transfer. "Retry-After: 120\r\n" is stored as
// "retry-after" with the value "120".
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Collect*>(user);
  const std::size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {  // a new header block (after an interim 1xx answer)
    c.answer->headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that closes a header block has no colon and is passed over.
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  // Splitting at the first colon keeps later ones, so a Location value retains the colon of its
  // "https:".
  c.answer->headers[name] = trim(line.substr(colon + 1));
  return n;
}

// libcurl calls this about once a second even while nothing moves, so a cancel ends a stalled request too.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const CancelFlag*>(user);
  // A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK; with a null flag
  // the request runs on.
  return cancel && cancel->cancelled() ? 1 : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Collect*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past the cap; exactly 1,048,576 bytes still
  // pass. Taking 0 bytes of a chunk makes libcurl stop with a plain write error, and tooLarge
  // tells perform the real cause.
  if (c.answer->body.size() + n > kMaxAnswerBytes) {
    c.tooLarge = true;
    return 0;
  }
  c.answer->body.append(data, n);
  return n;
}

}  // namespace

struct Transport::Handle {
  SharedLibrary::Lease library;  // held for as long as the handle, which goes first
  std::string unavailable;       // why there is no library
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curlApi().easy_cleanup(curl);
  }
};

std::string HttpAnswer::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Transport::Transport(std::string caBundle, std::chrono::milliseconds timeout, const CancelFlag* cancel)
    : caBundle_(std::move(caBundle)), timeout_(timeout), cancel_(cancel), handle_(std::make_unique<Handle>()) {
  if (auto lease = leaseCurl()) {
    handle_->library = std::move(*lease);
    handle_->curl = curlApi().easy_init();
  } else {
    handle_->unavailable = lease.error().message();
  }
}

// Defined here because unique_ptr can delete a Handle only where that type is complete.
Transport::~Transport() = default;

Result<HttpAnswer> Transport::get(const std::string& url) { return perform(Method::Get, url, nullptr); }
Result<HttpAnswer> Transport::head(const std::string& url) { return perform(Method::Head, url, nullptr); }
Result<HttpAnswer> Transport::postJose(const std::string& url, const std::string& body) {
  return perform(Method::Post, url, &body);
}

Result<HttpAnswer> Transport::perform(Method method, const std::string& url, const std::string* body) {
  CURL* c = handle_->curl;
  if (!handle_->library.held()) return failure(AcmeErrc::Transport, handle_->unavailable);
  if (!c) return failure(AcmeErrc::Transport, "could not create an HTTP request");
  const CurlApi& api = curlApi();
  api.easy_reset(c);
  HttpAnswer answer;
  Collect collect{&answer};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  if (method == Method::Post) headers = api.slist_append(headers, "Content-Type: application/jose+json");
  const auto freeList = [&api](curl_slist* list) { api.slist_free_all(list); };
  std::unique_ptr<curl_slist, decltype(freeList)> headerList(headers, freeList);

  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // other threads run beside us; no SIGALRM-based timeouts
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Every answer of the CA decides what is signed and installed next; it must come over verified TLS.
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caBundle_.empty()) {
    api.easy_setopt(c, CURLOPT_CAINFO, caBundle_.c_str());
    api.easy_setopt(c, CURLOPT_CAPATH, nullptr);  // the bundle replaces the system store, not adds to it
  }
  api.easy_setopt(c, CURLOPT_USERAGENT, "quillSparrow-acme/1");
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &collect);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &collect);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, cancel_);
  if (headerList) api.easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  switch (method) {
    case Method::Get: api.easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::Head: api.easy_setopt(c, CURLOPT_NOBODY, 1L); break;
    case Method::Post:
      api.easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      api.easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      break;
  }

  const CURLcode rc = api.easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return failure(AcmeErrc::Transport, url + ": cancelled");
  if (collect.tooLarge) return failure(AcmeErrc::BadAnswer, url + " answered with more than 1 MiB");
  if (rc != CURLE_OK) {
    const std::string why = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(api.easy_strerror(rc));
    // Something answered, but not in HTTP: that is the CA speaking garbage, not the CA being away.
    // (An HTTP/0.9-style answer, headers missing, is refused as an unsupported protocol.)
    const bool garbage = rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_BAD_CONTENT_ENCODING ||
                         (rc == CURLE_UNSUPPORTED_PROTOCOL && url.rfind("https://", 0) == 0);
    return failure(garbage ? AcmeErrc::BadAnswer : AcmeErrc::Transport, url + ": " + why);
  }
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::optional<std::chrono::seconds> parseRetryAfter(const std::string& value) {
  const std::string v = trim(value);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
    if (v.size() > 9) return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stol(v));
  }
  const auto curl = leaseCurl();
  if (!curl) return std::nullopt;
  const time_t when = curlApi().getdate(v.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const time_t now = std::time(nullptr);
  return std::chrono::seconds(when > now ? when - now : 0);
}

}  // namespace qs::acme
