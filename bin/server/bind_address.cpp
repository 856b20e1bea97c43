#include "bin/server/bind_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace kelvarn::bin {

std::optional<asio::ip::address> parse_bind_address(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c_text(text);
  // inet_pton refuses octets with leading zeros ("01.2.3.4"), also inside an
  // IPv6 address's IPv4 tail, so octal-looking forms never pass.
  asio::ip::address_v4::bytes_type v4{};
  if (::inet_pton(AF_INET, c_text.c_str(), v4.data()) == 1) return asio::ip::address_v4(v4);
  asio::ip::address_v6::bytes_type v6{};
  if (::inet_pton(AF_INET6, c_text.c_str(), v6.data()) == 1) return asio::ip::address_v6(v6);
  return std::nullopt;
}

std::string format_socket_address(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace kelvarn::bin
