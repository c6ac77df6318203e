#include "http/http1_head.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>

#include "http/date_header.h"
#include "core/json_text.h"

namespace qs::http {

namespace bhttp = boost::beast::http;

namespace {

// A Date field of the handler's own: the server writes the one Date of every answer itself.
bool isDateField(std::string_view name) { return name.size() == 4 && keyEquals(name, "Date"); }

}  // namespace

void serializeHead(std::string& out, const Response& head, std::uint64_t contentLength, bool close) {
  using namespace std::string_view_literals;
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(head.status));
  char status[16];
  const auto statusEnd = std::to_chars(status, status + sizeof status, head.status).ptr;
  char length[24];
  const auto lengthEnd = std::to_chars(length, length + sizeof length, contentLength).ptr;
  constexpr auto kVersion = "HTTP/1.1 "sv, kDate = "Date: "sv, kLength = "Content-Length: "sv,
                 kClose = "Connection: close\r\n"sv;
  const std::string_view date = dateNow();
  const bool withLength = !statusCarriesNoLength(head.status);
  // Sized first and filled in place: one pass over the pieces instead of a capacity check per append.
  std::size_t size = kVersion.size() + static_cast<std::size_t>(statusEnd - status) + 1 + reason.size() + 2 +
                     kDate.size() + date.size() + 2 +
                     (withLength ? kLength.size() + static_cast<std::size_t>(lengthEnd - length) + 2 : 0) +
                     (close ? kClose.size() : 0) + 2;
  for (const Header& h : head.headers)
    if (!isDateField(h.name)) size += h.name.size() + 2 + h.value.size() + 2;
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  put(kVersion);
  put({status, statusEnd});
  put(" "sv);
  put({reason.data(), reason.size()});
  put("\r\n"sv);
  put(kDate);
  put(date);
  put("\r\n"sv);
  for (const Header& h : head.headers) {
    if (isDateField(h.name)) continue;
    put(h.name);
    put(": "sv);
    put(h.value);
    put("\r\n"sv);
  }
  if (withLength) {
    put(kLength);
    put({length, lengthEnd});
    put("\r\n"sv);
  }
  if (close) put(kClose);
  put("\r\n"sv);
}

std::string closingTextAnswer(std::string_view statusLine, std::string_view body) {
  return std::string(statusLine)
      .append("\r\nDate: ")
      .append(dateNow())
      .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n")
      .append(body);
}

}  // namespace qs::http
