#pragma once
// A small blocking binary-RPC client for the end-to-end tests, written from
// the wire format alone: every frame is a 4-byte big-endian payload length
// followed by one JSON message. It speaks over a Unix socket, over TCP to
// 127.0.0.1 (optionally from a chosen source address), or over a JSON-RPC
// Unix socket after switching it with a "PROTOCOLS: binrpc" line. Every read
// is bounded, so a missing answer shows as a time-out instead of a hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "testing/support/json_fill.hpp"

namespace kelvarn::e2e::binrpc {

// Binary-RPC messages keep their members in the order written.
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kMaxPayload = 8 * 1024 * 1024;

// The length field alone; any value, including ones above the limit.
inline std::string length_field(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

inline std::string frame(std::string_view payload) {
  return length_field(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// Bytes as readable text for failure messages: printable ASCII as it is,
// everything else as \xNN, long ones cut short.
inline std::string describe_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::size_t kShown = 400;
  std::string out = "\"";
  for (const char ch : bytes.substr(0, kShown)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.push_back(ch);
    } else {
      out += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    }
  }
  out += "\"";
  if (bytes.size() > kShown) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// The value of the JSON `text`, members in the order written, in which `$1`
// … `$9` stand for `values` in order. Messages and expected bodies are
// written so: each nlohmann initializer list is compiled into its test
// again. A text that does not parse fails the test and gives null.
inline ojson ojson_of(std::string_view text, std::initializer_list<ojson> values = {}) {
  return kelvarn::json_fill::parse(text, values, [](const ojson& v) { return v.dump(); });
}

// The time left until the request's deadline.
struct Deadline {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

inline ojson trace_context(std::uint64_t span_id = 7) {
  ojson trace_id = ojson::array();
  for (int b = 1; b <= 16; ++b) trace_id.push_back(b);
  return {{"trace_id", trace_id}, {"span_id", span_id}, {"sampling_decision", "Unsampled"}};
}

inline ojson request(std::uint64_t id, std::string_view variant, ojson record,
                     std::optional<Deadline> deadline = std::nullopt) {
  ojson context = ojson::object();
  if (deadline) context["deadline"] = {{"secs", deadline->secs}, {"nanos", deadline->nanos}};
  context["trace_context"] = trace_context();
  ojson message = ojson::object();
  message[std::string(variant)] = {{"request", std::move(record)}};
  return {{"Request", {{"context", context}, {"id", id}, {"message", message}}}};
}

inline ojson cancel(std::uint64_t id) {
  return {{"Cancel", {{"trace_context", trace_context()}, {"request_id", id}}}};
}

// One response frame taken apart.
struct Response {
  std::uint64_t id = 0;
  std::string variant;  // the operation that answered
  ojson result;         // {"Ok": body} or {"Err": {kind: text}}
};

// Checks a response payload's shape: compact JSON, {"request_id": N,
// "message": {"Ok": {variant: {"Ok"|"Err": ...}}}} with nothing else, an
// error being one kind holding one text. The text says what is wrong.
inline std::expected<Response, std::string> parse_response(std::string_view payload) {
  ojson v;
  try {
    v = ojson::parse(payload);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("not JSON: ") + e.what());
  }
  if (v.dump() != payload) return std::unexpected("not compact, or not in plain form");
  const auto single = [](const ojson& o) { return o.is_object() && o.size() == 1; };
  if (!v.is_object() || v.size() != 2 || v.begin().key() != "request_id" ||
      !v.contains("message") || !v["request_id"].is_number_unsigned()) {
    return std::unexpected("not {\"request_id\": N, \"message\": ...}");
  }
  const ojson& message = v["message"];
  if (!single(message) || !message.contains("Ok") || !single(message["Ok"])) {
    return std::unexpected("message is not {\"Ok\": {variant: result}}");
  }
  Response out;
  out.id = v["request_id"].get<std::uint64_t>();
  out.variant = message["Ok"].begin().key();
  out.result = message["Ok"].begin().value();
  if (!single(out.result) || !(out.result.contains("Ok") || out.result.contains("Err"))) {
    return std::unexpected("result is not {\"Ok\": ...} or {\"Err\": ...}");
  }
  if (out.result.contains("Err")) {
    const ojson& error = out.result["Err"];
    if (!single(error) || !error.begin().value().is_string()) {
      return std::unexpected("error is not {kind: text}");
    }
  } else if (!out.result["Ok"].is_object()) {
    return std::unexpected("body is not an object");
  }
  return out;
}

enum class ReadStatus {
  Frame,     // a whole frame arrived
  Closed,    // the service closed the connection between frames
  Torn,      // it closed inside a frame, or sent a length above the limit
  TimedOut,  // nothing complete within the limit
};

struct Received {
  ReadStatus status = ReadStatus::TimedOut;
  std::string payload;
};

class Client {
 public:
  Client() = default;
  Client(Client&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  Client& operator=(Client&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      buffer_ = std::move(other.buffer_);
    }
    return *this;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  static Client unix_socket(const std::string& path) {
    Client c;
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) c.close();
    return c;
  }

  // To 127.0.0.1:port, from `source` (an IPv4 address) when one is given,
  // with a receive buffer of `receive_buffer` bytes when it is not zero (set
  // before connecting, so the window offered is small from the start).
  static Client tcp(std::uint16_t port, const std::string& source = {}, int receive_buffer = 0) {
    Client c;
    c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(c.fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
          ::bind(c.fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        c.close();
        return c;
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      c.close();
      return c;
    }
    // Small writes leave at once, so a frame sent in pieces arrives in pieces.
    const int on = 1;
    ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return c;
  }

  bool connected() const { return fd_ >= 0; }
  // Hands the socket over to the caller; the client is left unconnected.
  int release() { return std::exchange(fd_, -1); }

  // Switches a JSON-RPC Unix-socket connection to the binary RPC. Reads the
  // answer line byte by byte, so that nothing after it is taken.
  bool negotiate(std::chrono::milliseconds limit) {
    if (!send_raw("PROTOCOLS: binrpc\n")) return false;
    const auto deadline = Clock::now() + limit;
    std::string line;
    while (line.empty() || line.back() != '\n') {
      char c = 0;
      if (!wait_readable(deadline) || ::recv(fd_, &c, 1, 0) != 1) return false;
      line.push_back(c);
    }
    return line == "PROTOCOL: binrpc\n";
  }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_frame(std::string_view payload) { return send_raw(frame(payload)); }
  bool send(const ojson& message) { return send_frame(message.dump()); }

  // The next frame from the service, or why there is none.
  Received read_frame(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (buffer_.size() >= 4) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(buffer_[k]); };
        const std::uint32_t length = std::uint32_t{byte(0)} << 24 | std::uint32_t{byte(1)} << 16 |
                                     std::uint32_t{byte(2)} << 8 | std::uint32_t{byte(3)};
        if (length > kMaxPayload) return {ReadStatus::Torn, buffer_.substr(0, 4)};
        if (buffer_.size() >= 4 + std::size_t{length}) {
          Received r{ReadStatus::Frame, buffer_.substr(4, length)};
          buffer_.erase(0, 4 + std::size_t{length});
          return r;
        }
      }
      if (!wait_readable(deadline)) return {ReadStatus::TimedOut, buffer_};
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A reset counts as a close: the service may close a connection
        // whose input it did not read.
        return {buffer_.empty() ? ReadStatus::Closed : ReadStatus::Torn, buffer_};
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    buffer_.clear();
  }

 private:
  bool wait_readable(Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

// The client that `open` connects, tried again every 20 ms while it fails, for
// at most `limit`: the service's TCP listeners may come up just after its
// start-up summary. Not connected when no try succeeded.
template <class Open>
Client connect_retrying(Open open, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    Client client = open();
    if (client.connected() || Clock::now() > until) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelvarn::e2e::binrpc
