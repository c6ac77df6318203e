// The connection layer's request parser against the HTTP library's own request parser: the same input, cut into
// the same random pieces, must give the same verdict, request line, fields and body. Inputs are well-formed
// requests and many random mutations of them.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "http/request_parser.h"

namespace qs::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

struct Outcome {
  std::string error;  // empty when the whole message was parsed
  std::string method, target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // the header's, not the trailer's
  bool keepAlive = false;
  bool chunked = false;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

Outcome failed(const error_code& ec) {
  Outcome o;
  o.error = ec.message();
  return o;
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << "error=" << o.error << " line=" << o.method << " " << o.target << " " << o.version
      << " keepAlive=" << o.keepAlive << " chunked=" << o.chunked << " fields:";
  for (const auto& [name, value] : o.fields) out << " [" << name << ": " << value << "]";
  return out << " body=" << o.body.size() << " bytes";
}

void sortByName(std::vector<std::pair<std::string, std::string>>& fields) {
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::stable_sort(fields.begin(), fields.end(),
                   [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
}

// Feeds input in pieces of random size, as the server does: the header first (the parser stops at its end), then
// the body. onHeader runs once the header is complete; giveRoom when the parser asks for a body buffer.
template <class Parser, class OnHeader, class GiveRoom>
error_code feed(Parser& parser, std::string_view input, std::mt19937& rng, OnHeader onHeader, GiveRoom giveRoom) {
  parser.header_limit(4096);
  parser.body_limit(boost::none);
  std::uniform_int_distribution<std::size_t> piece(1, 40);
  std::string pending;
  std::size_t at = 0;
  bool headerSeen = false;
  bool needInput = true;
  while (!parser.is_done()) {
    if (needInput || pending.empty()) {
      if (at == input.size()) {
        error_code ec;
        parser.put_eof(ec);
        return ec;
      }
      const std::size_t n = std::min(piece(rng), input.size() - at);
      pending.append(input.substr(at, n));
      at += n;
      needInput = false;
    }
    error_code ec;
    const std::size_t used = parser.put(asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == bhttp::error::need_more) {
      needInput = true;
      continue;
    }
    if (ec == bhttp::error::need_buffer) {
      giveRoom();
      continue;
    }
    if (ec) return ec;
    if (!headerSeen && parser.is_header_done()) {
      headerSeen = true;
      onHeader();
      parser.eager(true);
    }
  }
  return {};
}

Outcome withLibrary(std::string_view input, unsigned seed) {
  std::mt19937 rng(seed);
  bhttp::request_parser<bhttp::string_body> parser;
  Outcome o;
  bool framingRefused = false;
  const error_code ec = feed(
      parser, input, rng,
      [&] {
        const auto& m = parser.get();
        o.method = std::string(m.method_string());
        o.target = std::string(m.target());
        o.version = m.version();
        for (const auto& f : m) o.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        o.keepAlive = parser.keep_alive();
        o.chunked = parser.chunked();
        // Where ours deliberately parts from the library: a Transfer-Encoding must end in chunked, stand without
        // a Content-Length and come in HTTP/1.1.
        framingRefused = m.count(bhttp::field::transfer_encoding) > 0 &&
                         (!parser.chunked() || m.count(bhttp::field::content_length) > 0 || m.version() < 11);
      },
      [] {});
  if (framingRefused) return failed(bhttp::error::bad_transfer_encoding);
  if (ec) return failed(ec);
  o.body = parser.get().body();
  // The library's field container groups fields of one name (case aside) behind the first of them; ours keeps
  // the order they came in. Within a name the order is the same, and that is what lookups see.
  sortByName(o.fields);
  return o;
}

Outcome withOurs(std::string_view input, unsigned seed, http::Request& request) {
  std::mt19937 rng(seed);
  std::mt19937 roomRng(seed + 1);
  http::RequestParser parser(request);
  Outcome o;
  std::vector<char> room(64);
  std::size_t given = 0;
  const auto drain = [&] {
    o.body.append(room.data(), given - parser.bodyRoom());
    given = std::uniform_int_distribution<std::size_t>(1, room.size())(roomRng);
    parser.bodyBuffer(room.data(), given);
  };
  const error_code ec = feed(
      parser, input, rng,
      [&] {
        o.method = request.method;
        o.target = request.target;
        o.version = parser.version();
        for (const auto& h : request.headers) o.fields.emplace_back(h.name, h.value);
        o.keepAlive = parser.keep_alive();
        o.chunked = parser.chunked();
        EXPECT_EQ(request.path + (request.target.find('?') == std::string::npos ? "" : "?" + request.rawQuery),
                  request.target);
      },
      drain);
  if (ec) return failed(ec);
  drain();
  sortByName(o.fields);
  // A trailer must not have reached the request's fields.
  std::vector<std::pair<std::string, std::string>> now;
  for (const auto& h : request.headers) now.emplace_back(h.name, h.value);
  sortByName(now);
  EXPECT_EQ(now, o.fields);
  return o;
}

const std::vector<std::string> kSeeds = {
    "GET /version HTTP/1.1\r\nHost: example.org\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n",
    "GET /a?b=c&d=%20 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "BREW /pot HTTP/1.1\r\nhost: x\r\nX-A: 1\r\nx-a: 2\r\nConnection: close\r\n\r\n",
    "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\nhello world",
    "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, close\r\nX-Long: " + std::string(300, 'v') + "\r\n\r\n",
};

// Overwrites, deletes, repeats or inserts a piece; the inserted texts are the ones parsers trip on.
std::string mutate(std::string text, std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "\r\n", "\n", "\r", " ", "\t", ":", ";", "\0", "\x7f", "\xff", "0\r\n\r\n", "Content-Length: 3\r\n",
      "Content-Length: 99999999999999999999\r\n", "Transfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip\r\n",
      "Connection: close\r\n", "Expect: 100-continue\r\n", "HTTP/1.0", "HTTP/2.0", "ffffffffffffffff\r\n", "-1",
  };
  const int edits = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
    const std::size_t len = std::uniform_int_distribution<std::size_t>(1, std::min<std::size_t>(8, text.size() - at))(rng);
    const std::string& piece = pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0: text.replace(at, len, piece); break;
      case 1: text.erase(at, len); break;
      case 2: text.insert(at, text.substr(at, len)); break;
      default: text.insert(at, piece); break;
    }
  }
  return text;
}

TEST(RequestParser, AgreesWithTheLibraryParserOnWellFormedAndMutatedRequests) {
  std::mt19937 rng(20261214);
  // One Request for every case, as a connection thread reuses one: nothing of a request may leak into the next.
  http::Request request;
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string& seed = kSeeds[static_cast<std::size_t>(i) % kSeeds.size()];
    const std::string input = i < static_cast<int>(kSeeds.size()) ? seed : mutate(seed, rng);
    const unsigned split = static_cast<unsigned>(rng());
    const Outcome expected = withLibrary(input, split);
    const Outcome got = withOurs(input, split, request);
    ASSERT_EQ(got, expected) << "input: " << ::testing::PrintToString(input);
    if (expected.error.empty()) ++parsed;
  }
  // The mutations must leave enough requests whole for the comparison to mean something.
  EXPECT_GT(parsed, 2000);
}

}  // namespace
}  // namespace qs::testing
