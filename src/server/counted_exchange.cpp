#include "server/counted_exchange.h"

#include <chrono>
#include <exception>

#include "protection/protection.h"

namespace qs::server {
namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Passes every call through to the exchange of the connection and notes what the answer showed.
class CountingExchange final : public http::Exchange {
 public:
  explicit CountingExchange(http::Exchange& inner) : inner_(inner) {
    // The handler's callback lives on this exchange; the connection's calls the one it holds.
    inner_.onBodyWait([this] {
      if (bodyWait_) bodyWait_();
    });
  }
  ~CountingExchange() override { inner_.onBodyWait(nullptr); }

  const http::Request& request() const override { return inner_.request(); }
  void limitBody(std::uint64_t maxBytes) override { inner_.limitBody(maxBytes); }
  awaitable<http::ReadResult> readBody(std::span<char> buffer) override {
    const http::ReadResult r = co_await inner_.readBody(buffer);
    received += r.bytes;
    co_return r;
  }
  awaitable<http::BodyPiece> readBodyPiece() override {
    const http::BodyPiece p = co_await inner_.readBodyPiece();
    received += p.bytes.size();
    co_return p;
  }
  using http::Exchange::respond;
  awaitable<std::error_code> respond(const http::Response& head, std::string_view body) override {
    noteAnswer(head.status);
    seen.banNotice = head.status == 429 && protection::isBanNotice(body);
    const std::error_code ec = co_await inner_.respond(head, body);
    if (ec) seen.failed = true;
    co_return ec;
  }
  awaitable<std::error_code> startBody(const http::Response& head, std::uint64_t contentLength) override {
    noteAnswer(head.status);
    length = contentLength;
    co_return noteError(co_await inner_.startBody(head, contentLength));
  }
  awaitable<std::error_code> writeBody(std::span<const char> data) override {
    const std::error_code ec = co_await inner_.writeBody(data);
    if (!ec) sent += data.size();
    co_return noteError(ec);
  }
  awaitable<std::error_code> sendFile(int fd, std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t& sentNow) override {
    const std::error_code ec = co_await inner_.sendFile(fd, offset, count, sentNow);
    sent += sentNow;
    co_return noteError(ec);
  }
  awaitable<std::error_code> awaitDelivered() override { co_return noteError(co_await inner_.awaitDelivered()); }
  void closeAfterResponse() override { inner_.closeAfterResponse(); }

  AnswerSeen seen;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::uint64_t length = 0;

 private:
  void noteAnswer(int status) {
    if (seen.status == 0) seen.status = status;
  }
  std::error_code noteError(std::error_code ec) {
    if (ec) seen.failed = true;
    return ec;
  }

  http::Exchange& inner_;
};

void count(metrics::Registry& m, CountedRoute route, const CountingExchange& ex, Clock::duration took) {
  const auto protocol = ex.request().http2 ? metrics::Protocol::H2 : metrics::Protocol::Http1;
  if (ex.received) m.receivedBytes.add(protocol, ex.received);
  if (ex.sent) m.sentBytes.add(protocol, ex.sent);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  if (route == CountedRoute::Upload) {
    const auto result = uploadResultOf(ex.seen);
    if (result == metrics::UploadResult::Stored) m.countStoredUpload(ex.received, nanos);
    else if (result) m.uploads.add(*result);
  } else if (route == CountedRoute::Resumable) {
    // A refused creation is an upload refused; an upload that completes is counted where it is recorded.
    if (ex.request().method == "POST" && ex.seen.status >= 400) m.uploads.add(*uploadResultOf(ex.seen));
  } else {
    AnswerSeen seen = ex.seen;
    if (ex.sent < ex.length) seen.failed = true;  // a body cut short without an error of its own
    const auto result = downloadResultOf(seen);
    m.downloads.add(result);
    if (result != metrics::DownloadResult::Delivered) return;
    m.downloadSeconds.observe(static_cast<std::uint64_t>(nanos.count()));
    m.downloadBytes.observe(ex.length);
  }
}

}  // namespace

std::optional<metrics::UploadResult> uploadResultOf(const AnswerSeen& seen) {
  using R = metrics::UploadResult;
  if (seen.probe) return std::nullopt;  // a client asking whether the route is there uploads nothing
  if (seen.status == 0 || seen.failed) return R::Interrupted;
  if (seen.status == 200) return R::Stored;
  if (seen.status == 409) return R::Conflict;
  if (seen.status == 429) return seen.banNotice ? R::RefusedBan : R::RefusedRateLimit;
  if (seen.status == 507) return R::RefusedDisk;
  if (seen.status == 413) return R::TooLarge;
  if (seen.status >= 500) return R::ServerError;
  return R::BadRequest;
}

metrics::DownloadResult downloadResultOf(const AnswerSeen& seen) {
  using R = metrics::DownloadResult;
  if (seen.status == 0) return R::Interrupted;
  if (seen.status == 200 || seen.status == 206) {
    if (seen.preview) return R::Preview;
    return seen.failed ? R::Interrupted : R::Delivered;
  }
  if (seen.status == 404) return R::NotFound;
  if (seen.status == 409) return R::Conflict;
  if (seen.status == 429) return R::RefusedBan;
  if (seen.status >= 500) return R::ServerError;
  return R::BadRequest;
}

http::Handler countedRoute(metrics::Registry& registry, CountedRoute route, http::Handler handler) {
  return [&registry, route, handler = std::move(handler)](http::Exchange& inner) -> awaitable<void> {
    CountingExchange ex(inner);
    const auto& req = inner.request();
    ex.seen.probe = route == CountedRoute::Upload && (req.method == "GET" || req.method == "HEAD");
    ex.seen.preview = route == CountedRoute::Download && req.queryValue("preview") == "1";
    const auto start = Clock::now();
    std::exception_ptr failure;
    try {
      co_await handler(ex);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && ex.seen.status == 0) ex.seen.status = 500;  // the session answers a handler that threw with a 500
    count(registry, route, ex, Clock::now() - start);
    if (failure) std::rethrow_exception(failure);
  };
}

http::Admission countedAdmission(metrics::Registry& registry, protection::BanList& bans, http::Admission admission) {
  return [&registry, &bans, admission = std::move(admission)](const std::string& host)
             -> std::optional<http::ConnectionTicket> {
    std::optional<http::ConnectionTicket> ticket = admission(host);
    if (!ticket) {
      registry.connectionsRefused.add(bans.isIPBanned(host) ? metrics::ConnectionRefusal::Banned
                                                            : metrics::ConnectionRefusal::PerAddressLimit);
      return ticket;
    }
    registry.connectionsOpen.add();
    return http::ConnectionTicket([&registry, inner = std::make_shared<http::ConnectionTicket>(std::move(*ticket))] {
      inner->reset();
      registry.connectionsOpen.sub();
    });
  };
}

http::HandshakeFailureSink countedHandshakeFailures(metrics::Registry& registry, http::HandshakeFailureSink sink) {
  return [&registry, sink = std::move(sink)](const http::HandshakeFailure& f) {
    using H = metrics::Handshake;
    using E = http::HandshakeErrc;
    H kind = H::Other;
    if (f.kind == E::UnknownServerName) kind = H::UnknownServerName;
    else if (f.kind == E::SSLv2Probe) kind = H::SSLv2Probe;
    else if (f.kind == E::PlainHttp) kind = H::PlainHttp;
    else if (f.kind == E::PeerClosed) kind = H::PeerClosed;
    else if (f.kind == E::NoCertificate) kind = H::NoCertificate;
    registry.handshakes.add(kind);
    if (sink) sink(f);
  };
}

}  // namespace qs::server
