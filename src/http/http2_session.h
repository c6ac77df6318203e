#pragma once
// HTTP/2 on a TLS connection that negotiated "h2": every stream an exchange served by the handler.
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "http/server_impl.h"
#include "http/tls_socket.h"

namespace qs::http {

using TlsStream = TlsSocket;

// Serves until the session ends, the client leaves, a deadline passes or the server stops; returns with the
// connection closed or ready to close.
asio::awaitable<void> serveHttp2(Server::Impl& server, TlsStream& stream, ConnectionControl& control,
                                 const std::string& remote, const std::string& host);

}  // namespace qs::http
