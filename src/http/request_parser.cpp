#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string_view>

namespace qs::http {

namespace bhttp = boost::beast::http;

namespace {

// Sets target, path (up to the first '?') and rawQuery (after it).
void splitTarget(std::string_view target, Request& request) {
  const auto q = target.find('?');
  request.target.assign(target);
  request.path.assign(target.substr(0, q));
  if (q == std::string_view::npos)
    request.rawQuery.clear();
  else
    request.rawQuery.assign(target.substr(q + 1));
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code&) {
  request_.method.assign(method.data(), method.size());
  splitTarget(std::string_view(target.data(), target.size()), request_);
  version_ = version;
}

void RequestParser::on_field_impl(bhttp::field name, string_view nameText, string_view value, error_code&) {
  if (is_header_done()) return;  // a trailer
  // The Request's list keeps its strings from an earlier request: slots are reused, the rest cut off at the end.
  if (fields_ == request_.headers.size()) request_.headers.emplace_back();
  Header& slot = request_.headers[fields_++];
  slot.name.assign(nameText.data(), nameText.size());
  slot.value.assign(value.data(), value.size());
  if (name == bhttp::field::transfer_encoding) sawTransferEncoding_ = true;
  if (name == bhttp::field::content_length) sawContentLength_ = true;
  if (name == bhttp::field::expect && !sawExpect_) {
    sawExpect_ = true;
    expectContinue_ = boost::beast::iequals(value, "100-continue");
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  request_.headers.resize(fields_);
  // A body is framed by chunked coding as its last coding, or by its length, never both, or the server and a
  // proxy in front of it can disagree on where the next request starts. The library reads a coding list that
  // does not end in "chunked" as an empty body: such a request is refused instead.
  if (sawTransferEncoding_ && (!chunked() || sawContentLength_ || version_ < 11))
    ec = bhttp::error::bad_transfer_encoding;
}

std::size_t RequestParser::takeBody(string_view body, error_code& ec) {
  const std::size_t n = std::min(body.size(), bodyRoom_);
  if (n > 0) {
    std::memcpy(bodyData_, body.data(), n);
    bodyData_ += n;
    bodyRoom_ -= n;
  }
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

}  // namespace qs::http
