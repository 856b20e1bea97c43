#pragma once
// The bind address of the TCP listeners: an IP address literal, never a host
// name.

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace kelvarn::bin {

// An IPv4 dotted quad (four decimal octets, no leading zeros), else an IPv6
// address in its standard text forms (no brackets, no zone); the whole text
// must be the address.
std::optional<asio::ip::address> parse_bind_address(std::string_view text);

// "1.2.3.4:80", or "[::1]:80" for IPv6.
std::string format_socket_address(const asio::ip::tcp::endpoint& endpoint);

}  // namespace kelvarn::bin
