#pragma once
// An answer counts as delivered once the client's TCP has acknowledged its last byte, not when the kernel has
// taken it: with large socket buffers, tens of megabytes handed to the kernel may still be lost with the
// connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <system_error>

#include "http/connection.h"

namespace qs::http {

// Waits until the peer has acknowledged every byte `socket` had been given when the wait began (what is
// written on a shared connection later need not be). The kernel raises no event for it, so the socket is
// polled on a short timer; acknowledged bytes count as the exchange's progress. Fails when the connection is
// reset, given up on or closed, or when `ended` returns an error (a deadline of the exchange passed). Runs on
// the connection's thread. nudge, when given, is set for the time of the wait to a function that makes it look
// again at once: for a connection whose reader learns of the peer's packets (which carry the acknowledgements)
// before the next look would come.
asio::awaitable<std::error_code> awaitAcknowledged(asio::ip::tcp::socket& socket, ExchangeDeadlines& deadlines,
                                                   const ProgressRule& rule,
                                                   const std::function<std::error_code()>& ended,
                                                   std::function<void()>* nudge = nullptr);

}  // namespace qs::http
