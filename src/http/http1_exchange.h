#pragma once
// One HTTP/1 request and its answer as an exchange: the body read straight into the handler's buffer (a declared
// length) or through the parser (chunked), the answer written from the connection's head text, with the
// deadlines of the exchange around every wait. The body side is in http1_exchange_body.cpp.
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "http/http1_session.h"
#include "http/request_parser.h"
#include "http/served_exchange.h"

namespace qs::http {

// Socket reads for a request header, and for a body that has not started yet.
constexpr std::size_t kHeadReadBytes = 4 * 1024;
// A body the handler left unread is read and dropped up to this size, so the connection can carry the next
// request; a longer one closes the connection.
constexpr std::uint64_t kDrainBytes = 64 * 1024;

template <class Stream>
class Http1Exchange final : public ServedExchange {
 public:
  Http1Exchange(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser, const Request& request,
                std::string& headText, Server::Impl& server, ConnectionControl& control, ExchangeDeadlines& deadlines,
                steady::time_point start, bool clientKeepsAlive);

  using Exchange::respond;
  const Request& request() const override { return request_; }

  void limitBody(std::uint64_t maxBytes) override {
    limit_ = maxBytes;
    parser_.body_limit(maxBytes);
  }

  asio::awaitable<ReadResult> readBody(std::span<char> out) override { return readBodyInto(out); }
  asio::awaitable<BodyPiece> readBodyPiece() override;

  asio::awaitable<std::error_code> respond(const Response& head, std::string_view body) override;
  asio::awaitable<std::error_code> startBody(const Response& head, std::uint64_t contentLength) override;
  asio::awaitable<std::error_code> writeBody(std::span<const char> data) override;
  asio::awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count,
                                            std::uint64_t& sent) override;
  asio::awaitable<std::error_code> awaitDelivered() override;

  void closeAfterResponse() override { close_ = true; }

  bool responseStarted() const override { return started_; }
  void abandon() override { close_ = true; }
  // The connection can carry another request only when this one was read whole and answered whole.
  bool reusable() const { return !close_ && bodyDone() && clientKeepsAlive_ && started_; }

  // After an answer that promised to keep the connection: reads and drops what the handler left of the body,
  // within a short deadline. A body longer than the bound, or one that does not come, closes the connection.
  asio::awaitable<void> drainBody();

 private:
  static std::error_code toStd(const boost::system::error_code& ec) { return ec; }

  asio::awaitable<ReadResult> readBodyInto(std::span<char> out);
  // A body of declared length is read straight into the caller's buffer: bytes that arrived with the
  // header first, then socket reads, with no copy through the parser.
  asio::awaitable<ReadResult> readDirect(std::span<char> out);
  // A socket read of the body that failed with nothing read: the connection closes, and the handler learns why
  // (a timeout of ours, a body cut short, or the socket's error).
  ReadResult readFailed(const boost::system::error_code& ec);

  bool overDeclared() const {
    const auto declared = parser_.content_length();
    return declared && *declared > *limit_;
  }

  // Some bytes from the client into `into`. A read that would wait does not hold `into` meanwhile: it waits
  // for the socket to become readable (with TLS, for a record OpenSSL does not hold yet) and reads only then,
  // so the memory of a body whose sender stands still is not tied up in the wait.
  asio::awaitable<IoResult> readClient(std::span<char> into);
  // One read that does not wait: bytes, an error, or would_block.
  IoResult readReady(asio::mutable_buffer into);
  asio::awaitable<boost::system::error_code> awaitReadable();
  // A wait on the client that lasts: the chunked body's input buffer goes when it is empty, and the handler
  // gives back what it keeps.
  void waitLasts();

  bool timedOut() const { return control_.timedOut || deadlines_.timedOut(); }
  boost::system::error_code timeoutOr(const boost::system::error_code& ec) const {
    return orTimeout(control_, &deadlines_, ec);
  }

  bool keepAlive() const {
    return !close_ && !server_.stopping.load() && clientKeepsAlive_ && (bodyDone() || drainable());
  }

  // What is left of the body can be read and dropped after the answer: a short declared rest, or a chunked body
  // (closed after the answer if it turns out long). Not a body the client holds back until it hears "100
  // Continue", which a final answer tells it not to send.
  bool drainable() const {
    if (tooLarge_ || (expectContinue_ && !continueSent_)) return false;
    if (directRemaining_) return *directRemaining_ <= kDrainBytes;
    return parser_.chunked();
  }

  bool bodyDone() const { return directRemaining_ ? *directRemaining_ == 0 : parser_.is_done(); }

  // A small answer nearly always fits the socket's send buffer: on plain TCP it is sent at once (the socket is
  // non-blocking) without a further task, and sendRest suspends only for what did not fit. Returns the bytes
  // that went out; ec is set only for a failure, not for a full send buffer.
  template <class Buffers>
  std::size_t sendNow(const Buffers& buffers, boost::system::error_code& ec);
  template <class Buffers>
  asio::awaitable<boost::system::error_code> sendRest(const Buffers& buffers, std::size_t from);

  asio::awaitable<std::error_code> sendFileZeroCopy(int fd, std::uint64_t offset, std::uint64_t count,
                                                    std::uint64_t& sent);
  asio::awaitable<std::error_code> sendFileChunked(int fd, std::uint64_t offset, std::uint64_t count,
                                                   std::uint64_t& sent);

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const Request& request_;
  std::string& headText_;  // the connection's, reused for every answer
  Server::Impl& server_;
  ConnectionControl& control_;
  ExchangeDeadlines& deadlines_;
  steady::time_point readDeadline_;
  steady::time_point writeDeadline_ = steady::time_point::max();
  bool clientKeepsAlive_;  // the header asked for (or, in HTTP/1.1, did not refuse) a persistent connection
  std::optional<std::uint64_t> limit_;
  std::optional<std::uint64_t> directRemaining_;  // set for bodies of declared length
  std::uint64_t bodyBytes_ = 0;
  bool headOnly_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool started_ = false;
  bool tooLarge_ = false;
  bool close_ = false;
  std::function<void()> longWait_ = [this] { waitLasts(); };
};

extern template class Http1Exchange<PlainStream>;
extern template class Http1Exchange<TlsStream>;

}  // namespace qs::http
