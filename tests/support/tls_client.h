#pragma once
// A TLS client in the test process, for tests that look at what a handshake presents and negotiates. Every
// operation is bounded: it runs the client's own io_context for at most the time given.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qs::testing {

class TlsClient {
 public:
  struct Options {
    std::string serverName;              // sent as SNI when not empty
    std::vector<std::string> protocols;  // offered by ALPN
    int receiveBuffer = 0;               // when given, the socket's receive buffer, set before connecting
  };

  TlsClient(int port, Options options) : stream_(io_, context_) {
    SSL* ssl = stream_.native_handle();
    if (!options.serverName.empty()) SSL_set_tlsext_host_name(ssl, options.serverName.c_str());
    if (!options.protocols.empty()) {
      std::vector<unsigned char> wire;
      for (const std::string& p : options.protocols) {
        wire.push_back(static_cast<unsigned char>(p.size()));
        wire.insert(wire.end(), p.begin(), p.end());
      }
      SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size()));
    }
    boost::system::error_code ec;
    if (options.receiveBuffer > 0) {
      stream_.lowest_layer().open(boost::asio::ip::tcp::v4(), ec);
      stream_.lowest_layer().set_option(boost::asio::socket_base::receive_buffer_size(options.receiveBuffer), ec);
    }
    stream_.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                   ec);
    if (ec) throw std::runtime_error("connect: " + ec.message());
  }

  // The handshake's result; operation_aborted when it did not finish in time.
  boost::system::error_code handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::optional<boost::system::error_code> result;
    stream_.async_handshake(boost::asio::ssl::stream_base::client,
                            [&](const boost::system::error_code& ec) { result = ec; });
    return runUntil(result, timeout);
  }

  // The common name of the certificate the server presented.
  std::string peerCommonName() {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    if (!cert) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    X509_free(cert);
    return name;
  }

  std::string negotiatedProtocol() {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }

  // Sends text; false when that failed or timed out.
  bool send(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::optional<boost::system::error_code> result;
    boost::asio::async_write(stream_, boost::asio::buffer(text),
                             [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    return !runUntil(result, timeout);
  }

  // One HTTP/1.1 answer with a Content-Length, head and body; what arrived until the connection ended or the
  // time ran out otherwise.
  std::string readAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto headEnd = received_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto at = received_.find("Content-Length: ");
        if (at != std::string::npos && at < headEnd) {
          const std::size_t length = std::stoul(received_.substr(at + 16));
          if (received_.size() >= headEnd + 4 + length) {
            std::string answer = received_.substr(0, headEnd + 4 + length);
            received_.erase(0, answer.size());
            return answer;
          }
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return std::exchange(received_, {});
    }
  }

  // Ends the connection with a TCP reset, leaving unread whatever has arrived.
  void reset() {
    boost::system::error_code ignored;
    stream_.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0), ignored);
    stream_.lowest_layer().close(ignored);
  }

  // True when the server ends the connection (close_notify, FIN or reset) within the time given, with no data.
  bool closedWithoutData(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const bool more = readSome(timeout);
    return !more && received_.empty() && ended_;
  }

 private:
  // Reads what arrives next; false once the connection ended or the time ran out.
  bool readSome(std::chrono::milliseconds timeout) {
    char buf[4096];
    std::optional<boost::system::error_code> result;
    std::size_t got = 0;
    stream_.async_read_some(boost::asio::buffer(buf), [&](const boost::system::error_code& ec, std::size_t n) {
      result = ec;
      got = n;
    });
    const auto ec = runUntil(result, timeout);
    received_.append(buf, got);
    if (ec && ec != boost::asio::error::operation_aborted) ended_ = true;
    return !ec;
  }

  boost::system::error_code runUntil(std::optional<boost::system::error_code>& result,
                                     std::chrono::milliseconds timeout) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!result && std::chrono::steady_clock::now() < deadline) io_.run_one_for(deadline - std::chrono::steady_clock::now());
    if (!result) {
      // Out of time: the socket is closed and the aborted operation finishes.
      boost::system::error_code ignored;
      stream_.lowest_layer().close(ignored);
      io_.restart();
      while (!result) io_.run_one();
      return boost::asio::error::operation_aborted;
    }
    return *result;
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::string received_;
  bool ended_ = false;
};

}  // namespace qs::testing
