// Replies of the discovery service as the discovery client takes them. The
// input's first byte picks the way the reply arrives:
// - even: through the LattixAPI tunnel; the rest is the "http.request"
//   result as JSON text, decoded into a status and a body;
// - odd: directly; the rest is the raw bytes of the HTTP response that a
//   loopback TCP peer sends to the direct transport before closing.
// Either way the outcome is then handed to the client's probe and POST
// handling, whose verdict must follow the status: any response is reachable,
// only 200 to 299 is accepted, and any other status is named in the error.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <asio/thread_pool.hpp>

#include "core/discovery/discovery_client.hpp"
#include "core/json/nlohmann.hpp"
#include "core/text/ascii.hpp"
#include "core/transport/http_client.hpp"
#include "core/transport/lattix_api.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/memory_stream.hpp"

using namespace kelvarn;

namespace {

// Every request yields the same outcome.
class FixedTransport final : public core::HttpJsonTransport {
 public:
  explicit FixedTransport(core::Result<core::HttpResponse> outcome)
      : outcome_(std::move(outcome)) {}
  asio::awaitable<core::Result<core::HttpResponse>> get(std::string) override {
    co_return outcome_;
  }
  asio::awaitable<core::Result<core::HttpResponse>> get_with_query(std::string,
                                                                   core::QueryPairs) override {
    co_return outcome_;
  }
  asio::awaitable<core::Result<core::HttpResponse>> post_json(std::string,
                                                              nlohmann::json) override {
    co_return outcome_;
  }
  std::string debug_string() const override { return "FixedTransport"; }

 private:
  core::Result<core::HttpResponse> outcome_;
};

// A loopback HTTP peer on a thread of its own: it reads each request's head
// and body, answers with the current reply bytes and closes the connection.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      __builtin_trap();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void set_reply(std::string_view reply) {
    const std::lock_guard lock(mutex_);
    reply_ = reply;
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval wait{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      read_request(fd);
      std::string reply;
      {
        const std::lock_guard lock(mutex_);
        reply = reply_;
      }
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  // The head up to its blank line, then as many body bytes as it announces.
  static void read_request(int fd) {
    std::string in;
    char buf[1024];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    const std::string lower = core::ascii_lower(std::string_view(in).substr(0, head_end));
    std::size_t length = 0;
    if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 15));
    }
    while (in.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string reply_;
};

// The reply as the tunnel yields it.
core::Result<core::HttpResponse> tunnelled(std::string_view text) {
  auto result = nlohmann::json::parse(text, nullptr, false);
  if (result.is_discarded()) return std::unexpected(core::KelvarnError::internal("not JSON"));
  return core::decode_http_response(result);
}

// The reply as the direct transport yields it. A reply naming a Location is
// not served: a redirect that is followed would leave the loopback.
std::optional<core::Result<core::HttpResponse>> direct(std::string_view raw) {
  if (core::ascii_lower(raw).find("location") != std::string::npos) return std::nullopt;
  static LoopbackPeer peer;
  static asio::thread_pool pool(1);
  peer.set_reply(raw);
  core::HttpTransport transport(pool, std::chrono::seconds(1));
  auto outcome = fuzz::run_to_completion(transport.post_json(peer.url("/heartbeat"), {}));
  if (outcome &&
      (outcome->status >= 400 || outcome->body.size() > core::HttpTransport::kBodyLimit)) {
    __builtin_trap();
  }
  return outcome;
}

asio::awaitable<bool> probe(std::shared_ptr<core::HttpJsonTransport> transport) {
  const auto client =
      co_await core::DiscoveryClient::connect_with("http://d", std::move(transport));
  co_return client.has_value();
}

void check_client(const core::Result<core::HttpResponse>& outcome) {
  auto transport = std::make_shared<FixedTransport>(outcome);
  if (fuzz::run_to_completion(probe(transport)) != outcome.has_value()) __builtin_trap();
  const core::DiscoveryClient client("http://d", transport);
  const auto beat = fuzz::run_to_completion(client.heartbeat());
  const bool accepted = outcome && outcome->status >= 200 && outcome->status <= 299;
  if (beat.has_value() != accepted) __builtin_trap();
  if (outcome && !accepted) {
    const auto* ipc = beat.error().as_ipc();
    if (ipc == nullptr || ipc->phase != core::IpcPhase::http_status(outcome->status)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_client(tunnelled(rest));
  } else if (const auto outcome = direct(rest)) {
    check_client(*outcome);
  }
  return 0;
}
