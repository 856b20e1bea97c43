#pragma once
// Socket and command-line helpers shared by the load clients (plain POSIX,
// no part of the service).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>

namespace kelvarn::bench {

// Where the server listens: a Unix-socket path, or else HOST:PORT over TCP.
struct Endpoint {
  std::string unix_path;
  std::string host = "127.0.0.1";
  int port = 0;

  bool empty() const { return unix_path.empty() && port == 0; }
};

// An integer from `min` to `max` written in decimal, nothing else.
inline std::optional<long long> parse_number(const std::string& text, long long min,
                                             long long max) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return std::nullopt;
  return v;
}

// Reads "HOST:PORT" into `endpoint`; false when it is no such text.
inline bool parse_host_port(const std::string& text, Endpoint& endpoint) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const auto port = parse_number(text.substr(colon + 1), 1, 65535);
  if (!port) return false;
  endpoint.host = text.substr(0, colon);
  endpoint.port = static_cast<int>(*port);
  return true;
}

// Reads the endpoint options that the clients share, --unix PATH and --tcp
// HOST:PORT, taking the value from `next`; false for any other option, and
// the failure text in `error` for a bad HOST:PORT.
template <class Next>
bool endpoint_option(const std::string& option, Next&& next, Endpoint& endpoint,
                     std::string& error) {
  if (option == "--unix") {
    endpoint.unix_path = next();
    return true;
  }
  if (option != "--tcp") return false;
  const std::string value = next();
  if (!parse_host_port(value, endpoint)) error = "--tcp wants HOST:PORT, not \"" + value + "\"";
  return true;
}

// A connected stream socket (TCP with Nagle off), or what went wrong.
// `source`, when not empty, is the IPv4 address a TCP connection is made from.
inline std::expected<int, std::string> connect_endpoint(const Endpoint& e,
                                                        const std::string& source = {}) {
  if (!e.unix_path.empty()) {
    if (e.unix_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return std::unexpected("socket path too long");
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, e.unix_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected("connect to " + e.unix_path + ": " + std::strerror(err));
    }
    return fd;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(e.port));
  if (::inet_pton(AF_INET, e.host.c_str(), &addr.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + e.host);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) {
      ::close(fd);
      return std::unexpected("not an IPv4 address: " + source);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected("bind to " + source + ": " + std::strerror(err));
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("connect to " + e.host + ":" + std::to_string(e.port) + ": " +
                           std::strerror(err));
  }
  return fd;
}

}  // namespace kelvarn::bench
