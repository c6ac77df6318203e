#include "http/address.h"

#include <boost/asio/ip/address.hpp>

namespace qs::http {

namespace asio = boost::asio;

std::optional<std::string_view> splitHost(std::string_view hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t afterHost = 0;
  std::size_t afterBracket = 0;
  if (hostPort.front() == '[') {
    const auto end = hostPort.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostPort.substr(1, end - 1);
    afterHost = 1;
    afterBracket = end + 1;
  } else {
    host = hostPort.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostPort.find('[', afterHost) != std::string_view::npos) return std::nullopt;
  if (hostPort.find(']', afterBracket) != std::string_view::npos) return std::nullopt;
  return host;
}

std::string hostOf(std::string_view address) { return std::string(splitHost(address).value_or(address)); }

bool isLoopback(std::string_view host) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

}  // namespace qs::http
