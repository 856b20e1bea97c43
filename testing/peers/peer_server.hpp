#pragma once
// The machinery shared by the stand-in peers: a newline-delimited server on a
// Unix socket, run by a thread and an event loop of its own, that records
// every line it receives and answers through a per-connection handler; the
// hostile behaviours that any stand-in can put on; and the KLAR responder role
// that a provider plays when the service's first line is a KLAR hello.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/nlohmann.hpp"

namespace kelvarn::testing::peers {

// How a stand-in answers. Every behaviour but `normal` applies to every line
// the stand-in would send, the KLAR handshake's included.
enum class Behaviour : std::uint8_t {
  normal,
  silent,           // reads and records, never answers
  close_mid_reply,  // writes the first half of the answer, then closes
  garbage,          // answers with a line that is not JSON
  oversize,         // answers with the line padded past 1 MiB (white space before its end)
};

// "normal", "silent", "close-mid-reply", "garbage", "oversize".
std::optional<Behaviour> parse_behaviour(std::string_view name);

// A received line without the white space around it; a line that is not
// UTF-8 is taken as it is.
std::string trimmed(std::string_view line);
// The bytes of a text.
std::span<const std::uint8_t> bytes_of(std::string_view text);

// What a connection's handler sends for one received line.
struct Reply {
  std::string bytes;   // written as they are (line end included); empty: nothing
  bool close = false;  // close the connection after writing
};

// The state and answers of one connection.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // The line without its line end.
  virtual Reply on_line(std::string_view line) = 0;
};

using ConnectionFactory = std::function<std::unique_ptr<PeerConnection>()>;

class UnixPeerHost;

// Listens on `socket_path` from construction (a stale socket file there is
// replaced) and serves every connection on its own thread until stop().
class PeerServer {
 public:
  PeerServer(std::filesystem::path socket_path, Behaviour behaviour, ConnectionFactory factory);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }
  // Every line received so far, without line ends, in order of arrival.
  std::vector<std::string> lines() const;
  std::size_t connections() const;
  // Stops serving, closes every connection and removes the socket file.
  void stop();

 private:
  std::filesystem::path path_;
  std::unique_ptr<UnixPeerHost> host_;
};

// JSON-RPC 2.0 answers. A method handler returns the reply's body: an object
// holding "result" or "error"; id and version are added around it.
nlohmann::json rpc_result(nlohmann::json result);
nlohmann::json rpc_error(std::int64_t code, std::string message);
using MethodHandler =
    std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)>;

// A connection that answers newline-delimited JSON-RPC requests through
// `handler` (replies with sorted keys), preceded by the KLAR responder role:
// when the first line is a KLAR hello, the connection first answers it with a
// ServerHello (a random challenge and a session id "klar-<16 hex>"), then
// checks the challenge response against Base64(HMAC-SHA256(key = the family
// seed without surrounding white space, message = the challenge)) and answers
// HandshakeComplete {"status":"ok","cipher":"chacha20_poly1305",
// "session_id"}, or HandshakeError handshake_failed / family_verification and
// closes. Without a family seed every handshake is refused.
ConnectionFactory json_rpc_connections(std::optional<std::string> family_seed,
                                       MethodHandler handler);

// `n` random bytes as lower-case hexadecimal.
std::string random_hex(std::size_t n);

// A peer that answers the lines of each connection with the scripted replies
// in turn, written exactly as given; a reply of nothing closes the connection
// instead, and once the script is used up the peer only reads. Stands in for
// peers that misbehave in ways no stand-in mode covers.
class ScriptedPeer {
 public:
  ScriptedPeer(std::filesystem::path socket_path, std::vector<std::optional<std::string>> replies);

  const std::filesystem::path& socket_path() const { return server_.socket_path(); }
  std::vector<std::string> lines() const { return server_.lines(); }
  std::size_t connections() const { return server_.connections(); }
  void stop() { server_.stop(); }

 private:
  PeerServer server_;
};

}  // namespace kelvarn::testing::peers
