#pragma once
// The TLS step of an HTTPS connection: tells a TLS client from a stray one, runs the handshake (waiting for the
// certificate source where it asks to, without holding up the worker), reports a failure with its class, and
// hands the connection to the protocol that was negotiated.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>

#include "http/server_impl.h"

namespace qs::http {

struct HandshakeState;

// The class of a handshake that failed with ec: what its hello callback recorded (an SSLv2-format hello, a
// refusal of the certificate source) decides first, then the code OpenSSL or the socket reported.
HandshakeErrc handshakeErrcOf(const boost::system::error_code& ec, const HandshakeState& state);

asio::awaitable<void> acceptTls(Server::Impl& server, asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                ConnectionControl& control, const std::string& remote, const std::string& host);

}  // namespace qs::http
