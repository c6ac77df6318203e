#include "http/server.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <sys/socket.h>
#include <thread>

#include "core/event_log.h"
#include "core/fd_write.h"
#include "http/http1_session.h"
#include "http/server_impl.h"
#include "http/tls_accept.h"
#include "http/tls_context.h"

namespace qs::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

static_assert(kLoadInterval == kSweepInterval, "the workers measure their loads in their sweep");

// Connections one pass of the accept loop takes from the kernel's queue before it lets the thread's other work run.
constexpr std::size_t kAcceptBurst = 256;

// IPv4 peers of a dual-stack socket always appear in dotted form: addresses are exact table keys.
asio::ip::address plainAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = plainAddress(ep.address());
  std::string text;
  if (a.is_v6()) {
    text.append("[").append(a.to_string()).append("]");
  } else {
    text = a.to_string();
  }
  return text.append(":").append(std::to_string(ep.port()));
}

// While descriptors run out, accept fails on every retry: its line goes out at most once a second and says how
// many failures it stands for.
class AcceptErrorReport {
 public:
  std::optional<std::string> failed(const std::string& reason, steady::time_point now) {
    ++unreported_;
    if (reported_ && now - last_ < std::chrono::seconds(1)) return std::nullopt;
    std::string line = "http: Accept error: " + reason + "; retrying in 100ms";
    if (unreported_ > 1) line += " (" + std::to_string(unreported_) + " failures since the last report)";
    unreported_ = 0;
    last_ = now;
    reported_ = true;
    return line + "\n";
  }

 private:
  std::uint64_t unreported_ = 0;
  steady::time_point last_;
  bool reported_ = false;
};

// The text of what a catch-all caught.
std::string caughtText(const std::exception_ptr& caught) {
  try {
    if (caught) std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

void Server::Impl::reportCaught(std::string_view what, std::exception_ptr caught) noexcept {
  try {
    const std::string text = caughtText(caught);
    if (opts.log) {
      opts.log->logf("ERROR", "%.*s: %s", static_cast<int>(what.size()), what.data(), text.c_str());
      return;
    }
    const std::string line = "http: " + std::string(what) + ": " + text + "\n";
    qs::writeAll(STDERR_FILENO, line);
  } catch (...) {
    // Out of memory for the line itself: the failure goes unreported rather than taking the server down.
  }
}

Server::Impl::Impl(asio::io_context& i, ServerOptions o, Handler h, Admission a)
    : io(i), opts(std::move(o)), handler(std::move(h)), admission(std::move(a)) {
  if (opts.workers.empty()) opts.workers.push_back(&io);
  for (asio::io_context* w : opts.workers) workers.push_back(std::make_unique<Worker>(*w));
  if (opts.tls) tls = std::make_unique<TlsContext>(*opts.tls);
}

Server::Impl::~Impl() = default;

void Server::Impl::closeConnections(bool idleOnly) {
  for (auto& worker : workers) worker->closeConnections(idleOnly, shared_from_this());
}

awaitable<void> Server::Impl::connection(tcp::socket sock, ConnectionTicket ticket, ClientShare share,
                                         std::string remote, std::string host, Worker& worker) {
  auto self = shared_from_this();
  ConnectionControl control;
  const auto place = worker.enrol(control, self);
  try {
    beast::flat_buffer buffer;
    control.close = [&sock] {
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    };
    if (!tls) {
      boost::system::error_code ec;
      sock.non_blocking(true, ec);  // lets small answers go out without a trip through the scheduler
      control.recheck = [&sock, &control] {
        char byte;
        const ssize_t r = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Data, an end of stream or an error: let the session read it.
        control.woken = true;
        boost::system::error_code cancelled;
        sock.cancel(cancelled);
      };
      if (!ec && !stopping.load()) co_await serveHttp1(*this, sock, buffer, control, remote, host);
    } else {
      co_await acceptTls(*this, sock, buffer, control, remote, host);
    }
  } catch (...) {
    reportCaught("Connection failed for " + remote, std::current_exception());
  }
  control.close = nullptr;
  control.recheck = nullptr;
  worker.leave(place);
  share->fetch_sub(1, std::memory_order_relaxed);
  ticket.reset();
  if (--liveConnections == 0 && opts.onIdle) asio::post(io, [self] { self->watchIdle(); });
}

void Server::Impl::watchIdle() {
  // A client that comes back at once (the next run of a load, a browser's next page) finds the memory it had.
  constexpr auto kIdlePause = std::chrono::seconds(2);
  if (stopping.load() || liveConnections.load() > 0) return;
  if (!idleTimer) idleTimer.emplace(io);
  idleTimer->expires_after(kIdlePause);  // a wait already running ends, and this one replaces it
  idleTimer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->stopping.load() && self->liveConnections.load() == 0) self->opts.onIdle();
  });
}

awaitable<void> Server::Impl::acceptConnections() {
  auto self = shared_from_this();
  AcceptErrorReport errors;
  const int listening = acceptor->native_handle();
  const auto protocol = acceptor->local_endpoint().protocol();
  for (;;) {
    auto [wec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, useTuple);
    if (stopping.load() || wec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    // The whole burst is taken from the kernel's queue now, not one per trip through this thread's scheduler,
    // where each would wait behind all the work of the connections already open while its client has sent its
    // hello long since. Each is accepted bare, so that its worker can be chosen by its peer's address, and then
    // given to that worker before anything is read.
    for (std::size_t taken = 0; taken < kAcceptBurst && !stopping.load(); ++taken) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        // Out of descriptors or a transient failure: pause and try again instead of giving up serving.
        const boost::system::error_code ec(err, boost::system::system_category());
        if (const auto line = errors.failed(ec.message(), steady::now())) qs::writeAll(STDERR_FILENO, *line);
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(useTuple);
        break;
      }
      tcp::endpoint peer;
      const std::size_t size = std::min<std::size_t>(length, peer.capacity());
      std::memcpy(peer.data(), &address, size);
      peer.resize(size);
      admit(fd, protocol, peer);
    }
  }
}

void Server::Impl::admit(int fd, const tcp& protocol, const tcp::endpoint& peer) {
  const std::string host = plainAddress(peer.address()).to_string();
  std::optional<ConnectionTicket> ticket = admission ? admission(host) : std::optional<ConnectionTicket>(ConnectionTicket{});
  if (!ticket) {
    ::close(fd);
    return;
  }
  loads.clear();
  for (const auto& w : workers) loads.push_back(w->loadPermille());
  Placement placed = placement.place(host, loads, coarseNow());
  Worker& worker = *workers[placed.worker];
  boost::system::error_code ec;
  tcp::socket sock(worker.io);
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    placed.share->fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  // Counted before the session starts, so a shutdown never misses a connection that is about to run.
  ++liveConnections;
  asio::co_spawn(worker.io,
                 connection(std::move(sock), std::move(*ticket), std::move(placed.share), endpointText(peer), host,
                            worker),
                 asio::detached);
}

Server::Server(asio::io_context& io, ServerOptions options, Handler handler, Admission admission)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(handler), std::move(admission))) {}

Server::~Server() = default;

Result<void> Server::listen() {
  const std::string& text = impl_->opts.port;
  unsigned value = 0;
  const auto [ptr, perr] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || perr != std::errc{} || ptr != text.data() + text.size() || value > 65535)
    return Error{std::make_error_code(std::errc::invalid_argument), "listen tcp :" + text + ": unknown port"};
  auto& acc = impl_->acceptor.emplace(impl_->io);
  boost::system::error_code ec;
  auto openOn = [&](const tcp::endpoint& ep, bool dual) {
    ec = {};
    acc.open(ep.protocol(), ec);
    if (ec) return false;
    if (dual) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    ec = {};
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acc.non_blocking(true, ec);  // the accept loop empties the queue without waiting
    if (ec) {
      boost::system::error_code ignored;
      acc.close(ignored);
      return false;
    }
    return true;
  };
  const auto failed = [&] { return Error{std::error_code(ec), "listen tcp :" + text + ": bind: " + ec.message()}; };
  const auto port = static_cast<std::uint16_t>(value);
  if (const std::string& host = impl_->opts.host; !host.empty()) {
    const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec || !openOn(tcp::endpoint(address, port), false))
      return Error{std::error_code(ec), "listen tcp " + host + ":" + text + ": bind: " + ec.message()};
    impl_->port = acc.local_endpoint(ec).port();
    return {};
  }
  if (!openOn(tcp::endpoint(asio::ip::address_v6::any(), port), true)) {
    if (ec != asio::error::address_family_not_supported && ec != boost::system::errc::address_not_available)
      return failed();
    if (!openOn(tcp::endpoint(asio::ip::address_v4::any(), port), false)) return failed();
  }
  impl_->port = acc.local_endpoint(ec).port();
  return {};
}

void Server::start() {
  auto stopped = [impl = impl_](std::exception_ptr caught) {
    if (caught) impl->reportCaught("Accepting on port " + std::to_string(impl->port.load()) + " stopped", caught);
  };
  asio::co_spawn(impl_->acceptor->get_executor(), impl_->acceptConnections(), std::move(stopped));
}

Result<void> Server::stop(steady::time_point deadline) {
  auto impl = impl_;
  impl->stopping = true;
  if (impl->acceptor) {
    // Shared: the post may run after a wait that gave up at the deadline.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(impl->acceptor->get_executor(), [impl, closed] {
      boost::system::error_code ec;
      impl->acceptor->close(ec);
      if (impl->idleTimer) impl->idleTimer->cancel();
      closed->set_value();
    });
    done.wait_until(deadline);
  }
  for (;;) {
    impl->closeConnections(/*idleOnly=*/true);
    if (impl->liveConnections.load() == 0) return {};
    if (steady::now() >= deadline) {
      impl->closeConnections(/*idleOnly=*/false);
      return Error{std::make_error_code(std::errc::timed_out), "context deadline exceeded"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint16_t Server::boundPort() const { return impl_->port.load(); }

}  // namespace qs::http
