#pragma once
// Where a stream peer is reached: a Unix-domain socket, a TCP host and port,
// or a mesh relay (declared, not yet reachable).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/errors.hpp"

namespace kelvarn::core {

struct TransportEndpoint {
  // A path whose first byte is NUL names a socket in the Linux abstract
  // namespace (the name is the rest); any other path is a filesystem path.
  struct Uds {
    std::string path;
    friend bool operator==(const Uds&, const Uds&) = default;
  };
  // `host` is an IP literal (IPv6 without brackets) or a host name.
  struct Tcp {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };
  struct MeshRelay {
    std::string peer_id;
    std::string capability;
    friend bool operator==(const MeshRelay&, const MeshRelay&) = default;
  };

  std::variant<Uds, Tcp, MeshRelay> value;

  // "unix://{path}", "tcp://{host}:{port}" ("tcp://[{host}]:{port}" when the
  // host contains a ':'), "mesh://{peer_id}/{capability}".
  std::string to_string() const;

  friend bool operator==(const TransportEndpoint&, const TransportEndpoint&) = default;
};

// Reads an endpoint from JSON text. The form is internally tagged: an object
// whose member "transport" ("uds", "tcp", "mesh_relay") names the variant and
// whose other members are its fields, in any order (unknown members are
// skipped); or an array of the tag followed by the fields in order. Only
// whitespace may follow the value. Errors about the JSON text and the tag
// carry " at line L column C"; errors about the variant's fields, checked once
// the whole value has been read, carry no position.
std::expected<TransportEndpoint, json::ReadError> read_transport_endpoint(std::string_view text);

}  // namespace kelvarn::core
