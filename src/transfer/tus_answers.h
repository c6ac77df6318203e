#pragma once
// The resumable endpoint's answers: every one carries Tus-Resumable.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/http.h"

namespace qs::transfer {

inline constexpr std::string_view kUploadNotFound = "Upload not found.";
inline constexpr std::string_view kUnavailable = "Service temporarily unavailable. Please try again.";
inline constexpr std::string_view kUploadLocked = "Another request is appending to this upload. Please try again.";
inline constexpr std::string_view kTooManyFromAddress =
    "Too many uploads in progress from this address. Please finish or cancel one first.";

// An answer before the body was read: a request without one leaves the connection usable, one with a body
// that was not read cannot carry another request (and its client is not asked to send it).
inline void closeIfBodyUnread(http::Exchange& ex) {
  const http::Request& r = ex.request();
  const std::string* length = r.header("Content-Length");
  if (r.header("Transfer-Encoding") || (length && *length != "0")) ex.closeAfterResponse();
}

inline http::Response tusHead(int status) {
  http::Response head;
  head.status = status;
  head.set("Tus-Resumable", "1.0.0");
  return head;
}

inline http::TextAnswer tusText(int status, std::string_view message) {
  http::TextAnswer answer = http::textError(status, message);
  answer.head.set("Tus-Resumable", "1.0.0");
  return answer;
}

}  // namespace qs::transfer

namespace qs::transfer {

// A plain-text answer, built inside the coroutine: no temporary lives across the suspension in the caller.
inline boost::asio::awaitable<void> answerText(http::Exchange& ex, int status, std::string_view text) {
  const http::TextAnswer answer = tusText(status, text);
  co_await ex.respond(answer);
}

// 405 with the methods the path does serve.
inline boost::asio::awaitable<void> notAllowed(http::Exchange& ex, std::string allow, std::string_view text) {
  http::TextAnswer answer = tusText(405, text);
  answer.head.set("Allow", std::move(allow));
  co_await ex.respond(answer);
}

}  // namespace qs::transfer
