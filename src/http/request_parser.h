#pragma once
// The HTTP/1.1 request parser of the connection layer.
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>

#include "http/http.h"

namespace qs::http {

// The HTTP library's parser (its validation and limits), filling a Request directly: the library's own message
// type would keep a second copy of every field, in nodes allocated one by one. A body is handed out the way a
// caller-supplied buffer asks: copied into it until it is full, then the parser pauses with need_buffer.
// Trailer fields of a chunked body are checked and dropped: they arrive while a handler reads the body and may
// hold on to the fields, and no handler uses them. One parser per message.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  int version() const { return version_; }
  // The first Expect field asked for "100-continue".
  bool expectsContinue() const { return expectContinue_; }
  void bodyBuffer(char* data, std::size_t size) {
    bodyData_ = data;
    bodyRoom_ = size;
  }
  // What is left of the last body buffer.
  std::size_t bodyRoom() const { return bodyRoom_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return takeBody(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return takeBody(body, ec);
  }
  void on_finish_impl(error_code&) override {}
  std::size_t takeBody(string_view body, error_code& ec);

  Request& request_;
  std::size_t fields_ = 0;
  int version_ = 11;
  bool sawExpect_ = false;
  bool sawTransferEncoding_ = false;
  bool sawContentLength_ = false;
  bool expectContinue_ = false;
  char* bodyData_ = nullptr;
  std::size_t bodyRoom_ = 0;
};

}  // namespace qs::http
