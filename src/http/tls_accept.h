#pragma once
// The TLS step of an HTTPS connection: tells a TLS client from a stray one, runs the handshake (waiting for the
// certificate source where it asks to, without holding up the worker), reports a failure with its class, and
// hands the connection to the protocol that was negotiated.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>

#include "http/server_impl.h"

namespace qs::http {

asio::awaitable<void> acceptTls(Server::Impl& server, asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                ConnectionControl& control, const std::string& remote, const std::string& host);

}  // namespace qs::http
