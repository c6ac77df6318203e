#include "client/http_session.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "client/client_errors.h"

namespace qs::client {

namespace {

// What one request's callbacks share.
struct State {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool started = false;
  std::optional<Error> bodyError;
  CURL* curl = nullptr;
  // A received body's pace under a rate limit: the write callback waits until its bytes are due, so libcurl
  // stops reading and the small socket buffer holds the server back.
  std::uint64_t limitRate = 0;
  const std::atomic<bool>* stop = nullptr;
  std::uint64_t bodyBytes = 0;
  std::chrono::steady_clock::time_point bodyStart;
};

void pace(State& s, std::size_t length) {
  if (s.limitRate == 0) return;
  if (s.bodyBytes == 0) s.bodyStart = std::chrono::steady_clock::now();
  s.bodyBytes += length;
  const auto due = s.bodyStart + std::chrono::microseconds(s.bodyBytes * 1'000'000 / s.limitRate);
  while (std::chrono::steady_clock::now() < due && (s.stop == nullptr || !s.stop->load()))
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(),
                                                                               std::chrono::milliseconds(50)));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new answer (after a 100 Continue, say)
    s->response.headers.clear();
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  s->response.headers[name] = std::string(value);
  return size * n;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  const std::size_t length = size * n;
  if (!s->started) {
    s->started = true;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &s->response.status);
    const bool ok = s->response.status >= 200 && s->response.status < 300;
    if (ok && s->request->onStart && !s->request->onStart(s->response.status, s->response.headers)) return 0;
  }
  const bool ok = s->response.status >= 200 && s->response.status < 300;
  if (ok && s->request->onBody) {
    if (!s->request->onBody(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) return 0;
    pace(*s, length);
    return length;
  }
  const std::size_t keep = std::min(length, HttpSession::kKeptBody - std::min(HttpSession::kKeptBody, s->response.body.size()));
  s->response.body.append(data, keep);
  return length;
}

std::size_t onRead(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  auto got = s->request->body(std::span(data, size * n));
  if (!got) {
    s->bodyError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Under a rate limit the socket's receive buffer is kept small: otherwise the kernel takes (and acknowledges)
// tens of megabytes at full speed, and the limit would hold only for what the client reads from it.
int onSocket(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int bytes = 256 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return CURL_SOCKOPT_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::atomic<bool>*>(user);
  return stop != nullptr && stop->load() ? 1 : 0;
}

}  // namespace

HttpSession::HttpSession(HttpOptions options) : options_(std::move(options)), curl_(curl_easy_init()) {}
HttpSession::~HttpSession() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Result<HttpResponse> HttpSession::perform(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) return errorWith(ClientErrc::Network, "libcurl could not start");
  curl_easy_reset(curl);
  State state;
  state.request = &request;
  state.curl = curl;
  state.limitRate = options_.limitRate;
  state.stop = options_.stop;
  char errors[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  // A connection on which nothing moves for a minute is given up, and the transfer resumes on a new one.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  if (options_.limitRate > 0) {
    curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(options_.limitRate));
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  }
  if (!options_.caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caBundle.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options_.stop));
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &state);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodyLength));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");  // no 100-continue round trip before a body
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (state.bodyError) return *state.bodyError;
  if (rc == CURLE_ABORTED_BY_CALLBACK && options_.stop != nullptr && options_.stop->load())
    return Error{ClientErrc::Interrupted};
  if (rc != CURLE_OK)
    return errorWith(ClientErrc::Network, std::string(curl_easy_strerror(rc)) + (errors[0] ? std::string(": ") + errors : ""));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &state.response.status);
  return std::move(state.response);
}

std::string describeAnswer(const HttpResponse& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  std::string body = response.body.substr(0, 300);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (!body.empty()) text += ": " + body;
  return text;
}

}  // namespace qs::client
