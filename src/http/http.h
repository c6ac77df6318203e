#pragma once
// The protocol-neutral request/response interface that every endpoint is written against. HTTP/1.1 serves
// it today; another transport can serve the same handlers by implementing Exchange.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error_category.h"

namespace qs::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;      // as sent, case preserved
  std::string target;      // path plus query as sent
  std::string path;        // target up to the first '?'
  std::string rawQuery;    // after the first '?', not decoded
  std::vector<Header> headers;
  std::string remoteAddress;  // "host:port"; an IPv6 host in brackets; IPv4 always in dotted form
  std::string peerHost;       // host part of remoteAddress
  bool secure = false;
  bool http2 = false;

  // The first value of a header (name matched without regard to case), or nullptr.
  const std::string* header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; empty when absent.
  std::string queryValue(std::string_view name) const;
  // The same, telling an absent parameter apart from an empty one.
  std::optional<std::string> queryParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  // Sets a header, replacing earlier values of the same name.
  Response& set(std::string_view name, std::string value);
};

// An answer that never has content (1xx, 204, 304): its head carries no Content-Length, which HTTP forbids there.
inline bool statusCarriesNoLength(int status) { return status < 200 || status == 204 || status == 304; }

// The plain-text error answer of the endpoints: status, text/plain, nosniff, message plus a line feed.
struct TextAnswer {
  Response head;
  std::string body;
};
TextAnswer textError(int status, std::string_view message);

struct ReadResult {
  std::size_t bytes = 0;  // 0 with no error: the body has ended
  std::error_code error;
};

// A piece of the body in memory the connection lends.
struct BodyPiece {
  std::span<const char> bytes;  // empty with no error: the body has ended
  std::error_code error;
};

// Errors of the request body.
enum class BodyErrc { TooLarge = 1, Incomplete };

}  // namespace qs::http

QS_ERROR_CODE_ENUM(qs::http, BodyErrc);

namespace qs::http {

// One request and its response. Not thread-safe: used by the one task that handles the request.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;

  // Caps the request body. A body over the cap fails the read with BodyErrc::TooLarge (its text contains
  // "request body too large"); a declared length over the cap fails the first read before any byte is read.
  virtual void limitBody(std::uint64_t maxBytes) = 0;
  // Reads the next piece of the body. Tells a client that waits for "100 Continue" to go on first, so a
  // request refused before its body is read costs the client no upload.
  virtual boost::asio::awaitable<ReadResult> readBody(std::span<char> buffer) = 0;
  // The same without a buffer of the caller's: the bytes are read, once the client has sent them, into memory
  // the connection's thread lends, so that a body whose sender stands still costs no buffer while it waits. The
  // piece is valid until the caller suspends or reads again.
  virtual boost::asio::awaitable<BodyPiece> readBodyPiece() = 0;
  // Called when a read of the body has waited on its client for a while (a fraction of a second), for the
  // handler to give back what it keeps for a body that flows. Runs on the handler's thread while the handler
  // waits in the read.
  void onBodyWait(std::function<void()> f) { bodyWait_ = std::move(f); }

  // A complete answer with a small body; a HEAD request gets the headers alone. head and body need to live
  // only until the answer's first suspension: they are copied out before anything is sent.
  virtual boost::asio::awaitable<std::error_code> respond(const Response& head, std::string_view body) = 0;
  boost::asio::awaitable<std::error_code> respond(const TextAnswer& answer) {
    return respond(answer.head, answer.body);
  }
  // A streamed answer of known length: the head, then exactly contentLength bytes through writeBody/sendFile.
  virtual boost::asio::awaitable<std::error_code> startBody(const Response& head, std::uint64_t contentLength) = 0;
  virtual boost::asio::awaitable<std::error_code> writeBody(std::span<const char> data) = 0;
  // Sends count bytes of the open file from offset; zero-copy where the transport allows. sent counts the
  // bytes that left, also on error.
  virtual boost::asio::awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count,
                                                           std::uint64_t& sent) = 0;
  // Once the whole answer is written: waits until the client's TCP has acknowledged its last byte, which is when
  // the answer counts as delivered (the kernel may hold megabytes of it that a broken connection loses). Fails
  // when the connection breaks or the answer's write deadline passes first.
  virtual boost::asio::awaitable<std::error_code> awaitDelivered() = 0;
  // Close the connection once this answer is out (for instance after refusing a body that was not read).
  virtual void closeAfterResponse() = 0;

 protected:
  std::function<void()> bodyWait_;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Exact-path routing for every method; any other path gets the standard not-found answer.
class Router {
 public:
  void add(std::string path, Handler handler);
  // Every path below prefix ("/a/" for "/a/<anything>"), after the exact paths.
  void addPrefix(std::string prefix, Handler handler);
  boost::asio::awaitable<void> operator()(Exchange& exchange) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
};

boost::asio::awaitable<void> notFound(Exchange& exchange);
// For resources that are only read: answers 405 with Allow and returns false for any method but GET and HEAD.
boost::asio::awaitable<bool> onlyGetOrHead(Exchange& exchange);

}  // namespace qs::http
