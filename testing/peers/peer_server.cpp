#include "testing/peers/peer_server.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"
#include "core/json/source.hpp"
#include "core/json/writer.hpp"
#include "core/klar/messages.hpp"
#include "core/net/socket_stream.hpp"
#include "core/net/stream_io.hpp"
#include "testing/peers/peer_host.hpp"

namespace kelvarn::testing::peers {

namespace {

using asio::local::stream_protocol;
namespace crypto = core::crypto;

// Longest line a stand-in takes in; longer ones end the connection.
constexpr std::size_t kLineLimit = std::size_t{4} << 20;
// What the oversize behaviour adds: the answer's line then exceeds any
// reply limit of 1 MiB.
constexpr std::size_t kOversizePadding = (std::size_t{1} << 20) + 1;

// An empty reply passes through untouched, with its close flag. Every behaviour therefore changes
// only what would have been sent.
Reply apply(Behaviour behaviour, Reply reply) {
  if (reply.bytes.empty()) return reply;
  switch (behaviour) {
    case Behaviour::normal:
      return reply;
    case Behaviour::silent:
      // silent drops both the bytes and the close flag, so the connection stays open and keeps
      // reading.
      return {};
    case Behaviour::close_mid_reply:
      // The cut is by byte count and rounds down: a 21-byte answer writes 10 bytes, then the
      // connection closes.
      return {reply.bytes.substr(0, reply.bytes.size() / 2), true};
    case Behaviour::garbage:
      // The handler's close flag is kept, so a refused handshake still closes after the garbage
      // line.
      return {"this is not json\n", reply.close};
    case Behaviour::oversize: {
      // The padding goes in before a trailing newline so the answer stays one line: "{}\n" becomes
      // "{}", then 1048577 spaces, then "\n".
      const std::size_t end =
          reply.bytes.ends_with('\n') ? reply.bytes.size() - 1 : reply.bytes.size();
      reply.bytes.insert(end, kOversizePadding, ' ');
      return reply;
    }
  }
  // Reached only for a value outside the listed enumerators.
  return reply;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // A failed random source throws instead of handing out bytes that were never filled.
  if (!crypto::fill_random(out)) throw std::runtime_error("random source failed");
  return out;
}

}  // namespace

std::string trimmed(std::string_view line) {
  // Only valid UTF-8 is trimmed; any other byte sequence keeps its surrounding white space and is
  // parsed or compared as received.
  return std::string(core::is_valid_utf8(line) ? core::trim_white_space(line) : line);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // A view over the same characters, not a copy, so it is valid only while the text is.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<Behaviour> parse_behaviour(std::string_view name) {
  if (name == "normal") return Behaviour::normal;
  if (name == "silent") return Behaviour::silent;
  if (name == "close-mid-reply") return Behaviour::close_mid_reply;
  if (name == "garbage") return Behaviour::garbage;
  if (name == "oversize") return Behaviour::oversize;
  return std::nullopt;
}

std::string random_hex(std::size_t n) {
  std::string out;
  // Two hex digits per byte, so random_hex(8) gives 16 characters.
  for (std::uint8_t b : random_bytes(n)) out += fmt::format("{:02x}", b);
  return out;
}

// ------------------------------------------------------------------ server

namespace {

// Reads lines up to the connection's end, recording each and answering it
// through the connection's handler as `behaviour` alters the answer.
asio::awaitable<void> serve_lines(stream_protocol::socket socket, UnixPeerHost& host,
                                  Behaviour behaviour, std::unique_ptr<PeerConnection> handler) {
  core::SocketStream<stream_protocol::socket> stream(std::move(socket));
  core::BufferedReader reader(stream);
  for (;;) {
    std::string line;
    // A blank line still holds its "\n" at this point, so only a failed read or one that yields
    // nothing stops the loop.
    auto read = co_await reader.read_line(line, kLineLimit);
    if (!read || line.empty()) break;
    // LF is removed before CR, so "abc\r\n" is recorded and handled as "abc".
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    // The line is recorded before it is answered, so a silent peer's lines are still listed in
    // order.
    host.record(line);
    const Reply reply = apply(behaviour, handler->on_line(line));
    if (!reply.bytes.empty()) {
      auto wrote = co_await stream.write_all(reply.bytes);
      if (!wrote) break;
    }
    // close takes effect even when nothing was written, as with a scripted reply of nothing.
    if (reply.close) break;
  }
  stream.close();
}

}  // namespace

PeerServer::PeerServer(std::filesystem::path socket_path, Behaviour behaviour,
                       ConnectionFactory factory)
    : path_(std::move(socket_path)),
      host_(std::make_unique<UnixPeerHost>(
          path_, [behaviour, factory = std::move(factory)](stream_protocol::socket socket,
                                                           UnixPeerHost& host) {
            return serve_lines(std::move(socket), host, behaviour, factory());
          })) {}

PeerServer::~PeerServer() = default;

void PeerServer::stop() {
  host_->stop();
}

std::vector<std::string> PeerServer::lines() const {
  return host_->messages();
}

std::size_t PeerServer::connections() const {
  return host_->connections();
}

// ------------------------------------------------------------------ JSON-RPC

nlohmann::json rpc_result(nlohmann::json result) {
  // Holds only "result"; call adds id and jsonrpc afterwards.
  nlohmann::json body = nlohmann::json::object();
  body["result"] = std::move(result);
  return body;
}

nlohmann::json rpc_error(std::int64_t code, std::string message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = {{"code", code}, {"message", std::move(message)}};
  return body;
}

namespace {

class JsonRpcConnection final : public PeerConnection {
 public:
  JsonRpcConnection(std::optional<std::string> family_seed, MethodHandler handler)
      : seed_(std::move(family_seed)), handler_(std::move(handler)) {}

  Reply on_line(std::string_view line) override {
    switch (stage_) {
      case Stage::first:
        // The stage moves to serving before the test, so a first line that is not a hello is
        // handled as an ordinary call. A hello on any later line is likewise taken as an RPC.
        stage_ = Stage::serving;
        if (is_klar_hello(line)) return server_hello();
        break;
      // Only the line right after a ServerHello is read as the challenge response. Later lines are
      // calls, whatever that response was.
      case Stage::response:
        stage_ = Stage::serving;
        return check_response(line);
      case Stage::serving:
        break;
    }
    return call(line);
  }

 private:
  enum class Stage : std::uint8_t { first, response, serving };

  // A KLAR hello is a JSON object naming the protocol "klar" and no method.
  static bool is_klar_hello(std::string_view line) {
    core::json::ReadError error;
    const auto value = core::json::parse_json(trimmed(line), error);
    // An object that has a method is a call, even if it also names the protocol "klar".
    if (!value || !value->is_object() || value->contains("method")) return false;
    const auto protocol = value->find("protocol");
    return protocol != value->end() && *protocol == "klar";
  }

  Reply server_hello() {
    challenge_ = random_bytes(32);
    session_id_ = "klar-" + random_hex(8);
    core::klar::ServerHello hello;
    hello.server_ephemeral_pub = crypto::base64_encode(random_bytes(32));
    hello.challenge = crypto::base64_encode(challenge_);
    hello.session_id = session_id_;
    // The next line will be read as the challenge response.
    stage_ = Stage::response;
    return {core::klar::server_hello_to_json(hello) + "\n"};
  }

  Reply check_response(std::string_view line) {
    const auto response = core::klar::parse_challenge_response(trimmed(line));
    // A missing seed, or one of white space only, gives an empty key, and the empty-key test
    // refuses the handshake whatever the response.
    const std::string key = seed_ ? trimmed(*seed_) : std::string();
    if (response && !key.empty() &&
        response->response ==
            crypto::base64_encode(crypto::hmac_sha256(bytes_of(key), challenge_))) {
      core::klar::HandshakeComplete complete;
      complete.cipher = "chacha20_poly1305";
      complete.session_id = session_id_;
      return {core::klar::klar_complete_to_json(complete) + "\n"};
    }
    const core::klar::HandshakeError refusal{std::string(core::klar::kErrHandshakeFailed),
                                             "family_verification"};
    // The refusal sets close, so the connection ends after it is written.
    return {core::klar::klar_error_to_json(refusal) + "\n", true};
  }

  Reply call(std::string_view line) {
    const std::string text = trimmed(line);
    // An empty line, or one of white space only, gets no answer at all.
    if (text.empty()) return {};
    core::json::ReadError error;
    const auto request = core::json::parse_json(text, error);
    nlohmann::json body;
    nlohmann::json id = nullptr;
    if (!request) {
      body = rpc_error(-32700, "parse error");
    } else if (!request->is_object() || !request->contains("method") ||
               !(*request)["method"].is_string()) {
      body = rpc_error(-32600, "invalid request");
    } else {
      // id is echoed as given, or null when it is absent. It also stays null for the two error
      // cases above.
      id = request->value("id", nlohmann::json(nullptr));
      // Missing params become an empty object; params of any other type reach the handler
      // unchanged.
      const nlohmann::json params = request->value("params", nlohmann::json::object());
      body = handler_((*request)["method"].get<std::string>(), params);
    }
    // id and jsonrpc are set on whatever body came back, so they sit beside "result" or "error".
    body["id"] = std::move(id);
    body["jsonrpc"] = "2.0";
    return {core::json::dump(body) + "\n"};
  }

  std::optional<std::string> seed_;
  MethodHandler handler_;
  Stage stage_ = Stage::first;
  std::vector<std::uint8_t> challenge_;
  std::string session_id_;
};

class ScriptedConnection final : public PeerConnection {
 public:
  explicit ScriptedConnection(const std::vector<std::optional<std::string>>& replies)
      : replies_(replies) {}

  Reply on_line(std::string_view) override {
    // Once the script is used up, each line is still recorded but gets no answer.
    if (next_ >= replies_.size()) return {};
    const auto& reply = replies_[next_++];
    // A nullopt entry closes the connection without writing anything.
    if (!reply) return {"", true};
    return {*reply};
  }

 private:
  // A reference into the script held by the factory's shared_ptr, which lives as long as the
  // server.
  const std::vector<std::optional<std::string>>& replies_;
  std::size_t next_ = 0;
};

}  // namespace

ConnectionFactory json_rpc_connections(std::optional<std::string> family_seed,
                                       MethodHandler handler) {
  return [seed = std::move(family_seed), handler = std::move(handler)] {
    // seed and handler are copied into each connection. A handler that captures a pointer, as
    // SecurityProvider's does, therefore reaches the same object from every connection.
    return std::make_unique<JsonRpcConnection>(seed, handler);
  };
}

ScriptedPeer::ScriptedPeer(std::filesystem::path socket_path,
                           std::vector<std::optional<std::string>> replies)
    : server_(std::move(socket_path), Behaviour::normal,
              [script = std::make_shared<const std::vector<std::optional<std::string>>>(
                   std::move(replies))] {
                // The connection reads the script through the factory's copy,
                // which the server keeps as long as any connection.
                return std::make_unique<ScriptedConnection>(*script);
              }) {}

}  // namespace kelvarn::testing::peers
