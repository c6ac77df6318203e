#pragma once
// HTTP/1.1 on an accepted connection, plain or after the TLS handshake: requests one after another, each an
// exchange served by the handler.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>

#include "http/server_impl.h"
#include "http/tls_socket.h"

namespace qs::http {

using PlainStream = asio::ip::tcp::socket;
using TlsStream = TlsSocket;

// Serves until the client leaves, a deadline passes or the server stops; returns with the connection closed or
// ready to close. buffer holds whatever was read ahead of the first request.
template <class Stream>
asio::awaitable<void> serveHttp1(Server::Impl& server, Stream& stream, boost::beast::flat_buffer& buffer,
                                 ConnectionControl& control, const std::string& remote, const std::string& host);

extern template asio::awaitable<void> serveHttp1<PlainStream>(Server::Impl&, PlainStream&, boost::beast::flat_buffer&,
                                                              ConnectionControl&, const std::string&,
                                                              const std::string&);
extern template asio::awaitable<void> serveHttp1<TlsStream>(Server::Impl&, TlsStream&, boost::beast::flat_buffer&,
                                                            ConnectionControl&, const std::string&, const std::string&);

}  // namespace qs::http
