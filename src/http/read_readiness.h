#pragma once

// Asio's reactor keeps, for every socket, a flag saying whether a read may find data without waiting for
// epoll. It clears that flag only when a read meets the end of the stream, so a keep-alive connection pays
// one extra recv per request: after the answer, the wait for the next request starts with a recv that
// returns EAGAIN. nginx skips that call by noting that a read which returned less than it asked for
// emptied the socket. These two functions let the HTTP layer do the same: read the flag, and clear it when
// the socket is known to be empty. Asio sets the flag again on the next epoll event for the socket, so
// clearing it never loses data that arrives later.
//
// The flag is a private member of Asio's epoll reactor; it is reached through explicit template
// instantiation, which the language exempts from access checks. The layout is the one of the Boost release
// Debian 12 ships; with any other release, or another reactor, both functions fall back to Asio's own
// behaviour (always "may have data", clearing does nothing).

#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <utility>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_WINDOWS)
#define QS_HTTP_READ_READINESS 1
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#endif

namespace qs::http::readiness {

#ifdef QS_HTTP_READ_READINESS

namespace access {

using State = boost::asio::detail::epoll_reactor::descriptor_state;
using Socket = boost::asio::basic_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;
using SocketImpl = boost::asio::detail::io_object_impl<
    boost::asio::detail::reactive_socket_service<boost::asio::ip::tcp>, boost::asio::any_io_executor>;
using Mutex = boost::asio::detail::conditionally_enabled_mutex;

template <class Tag>
struct Member {
  static inline typename Tag::type pointer{};
};
template <class Tag, typename Tag::type P>
struct Bind {
  static inline const bool bound = (Member<Tag>::pointer = P, true);
};

struct TrySpeculative {
  using type = bool (State::*)[boost::asio::detail::epoll_reactor::max_ops];
};
struct StateMutex {
  using type = Mutex State::*;
};
struct Impl {
  using type = SocketImpl Socket::*;
};

template struct Bind<TrySpeculative, &State::try_speculative_>;
template struct Bind<StateMutex, &State::mutex_>;
template struct Bind<Impl, &Socket::impl_>;

// Calls f with the socket's read flag, under the reactor's lock for the socket; `absent` when the socket has
// no reactor state (closed).
template <class F>
auto withReadFlag(boost::asio::ip::tcp::socket& s, decltype(std::declval<F>()(std::declval<bool&>())) absent, F f) {
  Socket& base = s;
  State* state = (base.*Member<Impl>::pointer).get_implementation().reactor_data_;
  if (!state) return absent;
  Mutex::scoped_lock lock(state->*Member<StateMutex>::pointer);
  return f((state->*Member<TrySpeculative>::pointer)[boost::asio::detail::epoll_reactor::read_op]);
}

}  // namespace access

inline constexpr bool kAvailable = true;

// Whether a read could find data now without a wait: false only after clearDataHint and before the next
// epoll event for the socket.
inline bool mayHaveData(boost::asio::ip::tcp::socket& s) {
  return access::withReadFlag(s, true, [](bool& flag) { return flag; });
}

// The socket's receive queue is empty: the next read waits for epoll instead of trying first. Call it only
// right after a read that showed the queue empty, on the socket's own thread, with no wait in between
// (an epoll event handled in between would be forgotten).
inline void clearDataHint(boost::asio::ip::tcp::socket& s) {
  access::withReadFlag(s, false, [](bool& flag) { return flag = false; });
}

#else

inline constexpr bool kAvailable = false;
inline bool mayHaveData(boost::asio::ip::tcp::socket&) { return true; }
inline void clearDataHint(boost::asio::ip::tcp::socket&) {}

#endif

}  // namespace qs::http::readiness
