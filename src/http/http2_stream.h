#pragma once
// One HTTP/2 stream served as an exchange. Its body comes from DATA frames and is credited back to the client
// only when the handler comes back for more, that is once it has stored what it took, so a slow disk slows the
// sender instead of filling memory. Its answer leaves through a data provider that pulls from the handler's
// piece or from the file in large reads, and waits (deferred) while neither has anything.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_category.h"
#include "http/connection.h"
#include "http/served_exchange.h"
#include "http/wakeup.h"

namespace qs::http {

class Http2Connection;

// Why a stream ended before its answer was out.
enum class StreamErrc { Reset = 1, ConnectionLost };

}  // namespace qs::http

QS_ERROR_CODE_ENUM(qs::http, StreamErrc);

namespace qs::http {

class Http2Stream final : public ServedExchange {
 public:
  Http2Stream(Http2Connection& connection, std::int32_t id);
  ~Http2Stream() override;
  Http2Stream(const Http2Stream&) = delete;
  Http2Stream& operator=(const Http2Stream&) = delete;
  // One stream per request: the blocks of the last few streams to end on a thread serve its next ones.
  static void* operator new(std::size_t size);
  static void operator delete(void* block) noexcept;

  std::int32_t id() const { return id_; }
  ExchangeDeadlines& deadlines() { return deadlines_; }

  // The header block as the connection decodes it. The connection counts its size.
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  void addField(std::string_view name, std::string_view value);
  void dropFields();
  // The block is complete: the request settles and its deadlines start.
  void headComplete(steady::time_point now);
  // Answers a head over the size limit without a handler.
  void refuseHead();

  // A handler is running on this exchange; the connection keeps the stream until it is done and the library
  // has closed the stream.
  bool handlerRunning = false;
  bool libraryClosed() const { return libraryClosed_; }
  void handlerFinished();

  // Events from the connection.
  void received(const std::uint8_t* data, std::size_t length);
  void remoteEnded();
  void streamClosed();
  void connectionLost(bool timedOut);
  // The library has sent the frame that ends the answer: it is ended, though not yet delivered.
  void answerEnding();
  // That frame is in the connection's output, which has then queued mark bytes.
  void answerEnded(std::uint64_t mark);
  void outputWritten(std::uint64_t written);
  ssize_t readAnswer(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);
  // Runs the handler now if a wake was held for it. It may end the stream: the caller touches it no more.
  void resumeHeld();
  bool wakeHeld() const { return wakeHeld_; }
  // Something came from the peer: a wait for the acknowledgement of the answer looks again now.
  void peerSpoke() {
    if (ackNudge_) ackNudge_();
  }

  // Exchange
  using Exchange::respond;
  const Request& request() const override { return request_; }
  void limitBody(std::uint64_t maxBytes) override { limit_ = maxBytes; }
  boost::asio::awaitable<ReadResult> readBody(std::span<char> buffer) override;
  boost::asio::awaitable<BodyPiece> readBodyPiece() override;
  boost::asio::awaitable<std::error_code> respond(const Response& head, std::string_view body) override;
  boost::asio::awaitable<std::error_code> startBody(const Response& head, std::uint64_t contentLength) override;
  boost::asio::awaitable<std::error_code> writeBody(std::span<const char> data) override;
  boost::asio::awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count,
                                                   std::uint64_t& sent) override;
  // Acknowledged on the connection's socket, after the frame that ends the answer has been written to it.
  boost::asio::awaitable<std::error_code> awaitDelivered() override;
  // An unread body ends this stream, not the connection: the answer is followed by RST_STREAM(NO_ERROR).
  void closeAfterResponse() override {}
  bool responseStarted() const override { return started_; }
  void abandon() override;

 private:
  enum class Source { None, Memory, Streamed };

  std::error_code unusable() const;
  bool submit(const Response& head, std::uint64_t contentLength, bool withBody);
  void reset(std::uint32_t code);
  void expire();
  void resume();
  void dropInbox();
  void creditTaken();
  ReadResult took(std::size_t n);
  std::error_code beforeRead();
  void waitLasts();
  bool recycleInbox();
  std::error_code bodyFailure() const;
  boost::asio::awaitable<std::error_code> answerOut();
  void wake();

  Http2Connection& conn_;
  std::int32_t id_;
  Request request_;
  std::string authority_;
  ExchangeDeadlines deadlines_;
  Wakeup wake_;
  bool wakeHeld_ = false;  // the connection resumes the handler once its read is handled

  // The request body.
  std::optional<std::uint64_t> declared_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t bodyBytes_ = 0;
  std::vector<char> inbox_;  // arrived while the handler was not waiting; at most the stream window
  std::size_t inboxFrom_ = 0;
  std::span<char> waitRoom_;  // the handler's buffer while it waits for body bytes
  std::size_t waitGot_ = 0;
  std::size_t uncredited_ = 0;  // handed to the handler, credited when it asks again
  bool remoteDone_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool tooLarge_ = false;
  std::function<void()> longWait_ = [this] { waitLasts(); };
  std::function<void()> ackNudge_;  // set while the handler waits for the answer's acknowledgement

  // The answer.
  bool headOnly_ = false;
  bool started_ = false;
  Source source_ = Source::None;
  // An answer given whole: the handler's own bytes while it waits in respond, which it does until they are out
  // or the stream has failed; a copy only of what could still be asked for once it has stopped waiting.
  std::string_view memoryBody_;
  std::string ownedBody_;
  std::size_t memoryFrom_ = 0;
  std::uint64_t remaining_ = 0;  // bytes of a streamed answer not yet handed to the library
  std::span<const char> piece_;  // writeBody's data
  int fileFd_ = -1;
  std::uint64_t fileAt_ = 0;
  std::uint64_t fileLeft_ = 0;
  std::uint64_t fileSent_ = 0;
  std::vector<char> fileBuffer_;
  std::size_t fileFrom_ = 0;
  std::size_t fileTo_ = 0;
  std::error_code fileError_;
  bool deferred_ = false;
  steady::time_point writeDeadline_ = steady::time_point::max();

  // Its fate.
  bool ended_ = false;      // the library has sent the frame that ends the answer
  std::uint64_t endMark_ = UINT64_MAX;  // queued bytes up to that frame's last, once known
  bool delivered_ = false;  // ... and written to the socket
  bool libraryClosed_ = false;
  std::error_code failure_;
};

}  // namespace qs::http
