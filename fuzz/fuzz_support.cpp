#include "fuzz/fuzz_support.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/binrpc/frame.hpp"
#include "api/jsonrpc/http_exchange.hpp"
#include "api/service/front_end.hpp"
#include "api/jsonrpc/klar_phase3.hpp"
#include "api/jsonrpc/line_exchange.hpp"
#include "api/jsonrpc/payload.hpp"
#include "api/net/protocol_negotiation.hpp"
#include "api/net/uds_routing.hpp"
#include "api/net/stream_io.hpp"
#include "core/crypto/base64.hpp"
#include "core/json/source.hpp"
#include "core/klar/frame.hpp"
#include "core/klar/session_keys.hpp"
#include "core/log.hpp"
#include "fuzz/memory_stream.hpp"

namespace kelvarn::fuzz {

namespace {

// The service is replaced every few hundred calls, so what the inputs create
// stays bounded and a spine that an input sealed is open again soon.
constexpr std::size_t kCallsPerService = 256;

struct ServiceStates {
  ServiceStates() {
    auto id = service.ledger().create_spine(core::Did("did:key:fuzz"), "fuzz");
    if (!id) __builtin_trap();
    spine_id = id->to_string();
    if (spine_id.size() != kKnownSpine.size()) __builtin_trap();
  }

  api::KelvarnApiService service;
  api::FrontEnd permissive{service, api::AuthMode::Permissive};
  api::FrontEnd enforced{service, api::AuthMode::Enforced};
  std::string spine_id;  // of a spine that exists from the start
};

ServiceStates& service_states() {
  static std::unique_ptr<ServiceStates> states;
  static std::size_t calls = 0;
  if (!states || ++calls % kCallsPerService == 0) states = std::make_unique<ServiceStates>();
  return *states;
}

// A copy of the input of exactly its size (so that the address sanitizer
// still sees reads past its end) in which every occurrence of kKnownSpine
// names the spine that exists: spine ids are random, and without one no
// request would reach an existing spine.
class Input {
 public:
  Input(std::string_view input, std::string_view spine_id)
      : bytes_(std::make_unique<char[]>(input.size())), size_(input.size()) {
    if (size_ > 0) std::memcpy(bytes_.get(), input.data(), size_);
    const std::string_view view(bytes_.get(), size_);
    for (auto at = view.find(kKnownSpine); at != std::string_view::npos;
         at = view.find(kKnownSpine, at + kKnownSpine.size())) {
      std::memcpy(bytes_.get() + at, spine_id.data(), kKnownSpine.size());
    }
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

asio::awaitable<void> serve_unix_socket(api::ByteStream& stream, api::BufferedReader& reader,
                                        const api::FrontEnd& state) {
  auto routed = co_await api::route_connection(stream, reader);
  if (!routed) co_return;
  switch (routed->kind) {
    case api::Route::Kind::Negotiate: {
      // No binary-RPC channel and no KLAR provider, as a server without them.
      static const api::ProtocolServer jsonrpc = api::serve_negotiated_jsonrpc;
      api::NegotiationContext context;
      context.jsonrpc = &jsonrpc;
      std::string consumed = "P";
      (void)co_await api::negotiate_protocol(stream, std::move(consumed), state, context);
      break;
    }
    case api::Route::Kind::NdJson:
      (void)co_await api::serve_ndjson_lines(reader, stream, std::move(routed->first_line), state);
      break;
    case api::Route::Kind::Close:
    case api::Route::Kind::KlarHello:
    case api::Route::Kind::KlarFramed:
      break;
  }
}

asio::awaitable<std::size_t> serve(std::string_view input, Exchange exchange,
                                   const api::FrontEnd& state) {
  MemoryStream stream(input);
  api::BufferedReader reader(stream);
  if (exchange == Exchange::UnixSocket) {
    co_await serve_unix_socket(stream, reader, state);
    co_return stream.bytes_written();
  }
  std::string first_line;
  if (auto read = co_await reader.read_line(first_line); !read) co_return stream.bytes_written();
  if (exchange == Exchange::Lines) {
    (void)co_await api::serve_ndjson_lines(reader, stream, std::move(first_line), state);
  } else {
    (void)co_await api::serve_http_exchange(std::move(first_line), state, reader, stream);
  }
  co_return stream.bytes_written();
}

constexpr core::klar::SessionKey kPhase3Key{0x6b, 0x65, 0x79};

// A client after its handshake: the first line of the input, then, once the
// answer to it is written, the rest of the input either as it is or, when
// the answer switched the connection, as frames sealed under the key that
// the service derived too. Chunks of varying size, as MemoryStream.
class Phase3Stream final : public core::ByteStream {
 public:
  explicit Phase3Stream(std::string_view input) {
    const std::size_t end = input.find('\n');
    const std::size_t first = end == std::string_view::npos ? input.size() : end + 1;
    pending_ = input.substr(0, first);
    first_line_ = pending_;
    rest_ = input.substr(first);
  }

  asio::awaitable<core::IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override {
    static constexpr std::array<std::size_t, 4> kChunks{1, 7, 64, 4096};
    // No answer to the first line: the rest goes as it is.
    if (pending_.empty() && !decided_) decide(std::nullopt);
    const std::size_t n =
        std::min({buf.size(), pending_.size(), kChunks[reads_++ % kChunks.size()]});
    if (n > 0) std::memcpy(buf.data(), pending_.data(), n);
    pending_.remove_prefix(n);
    co_return n;
  }

  asio::awaitable<core::IoResult<void>> write_all(std::string_view bytes) override {
    written_ += bytes.size();
    if (!decided_) decide(bytes);
    co_return core::IoResult<void>{};
  }

  void shutdown_send() override {}
  void close() override { pending_ = {}; }
  void cancel() override {}

  std::size_t bytes_written() const { return written_; }

 private:
  // Sets what follows the first line, from the service's answer to it.
  void decide(std::optional<std::string_view> answer) {
    decided_ = true;
    pending_ = rest_;
    if (!answer) return;
    const auto server_nonce = switching_nonce(*answer);
    if (!server_nonce) return;
    // The answer was written, so the line was read: valid UTF-8.
    const auto client_nonce = core::klar::extract_client_nonce(core::trim_white_space(first_line_));
    if (!client_nonce) return;
    core::klar::KlarSessionKeys keys;
    core::klar::derive_session_keys(kPhase3Key, *client_nonce, *server_nonce, keys);
    std::string_view rest = rest_;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.starts_with('!')) {
        frames_.append(line.substr(1));
        continue;
      }
      const auto sealed = core::klar::seal_phase3_frame(keys.client_to_server, line);
      if (!sealed) __builtin_trap();
      const auto n = static_cast<std::uint32_t>(sealed->size());
      frames_ += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
      frames_ += *sealed;
    }
    pending_ = frames_;
  }

  // The server nonce of an answer that selects encrypted frames.
  static std::optional<std::vector<std::uint8_t>> switching_nonce(std::string_view answer) {
    core::json::ReadError error;
    const auto value = core::json::parse_json(answer, error);
    if (!value || !value->is_object() || !value->contains("result")) return std::nullopt;
    const auto& result = (*value)["result"];
    if (!result.is_object()) return std::nullopt;
    const auto cipher = result.find("cipher");
    const auto server_nonce = result.find("server_nonce");
    if (cipher == result.end() || *cipher != "chacha20-poly1305" || server_nonce == result.end() ||
        !server_nonce->is_string()) {
      return std::nullopt;
    }
    auto nonce = core::crypto::base64_decode(server_nonce->get_ref<const std::string&>());
    if (!nonce) return std::nullopt;
    return std::move(*nonce);
  }

  std::string_view pending_;
  std::string_view first_line_;
  std::string_view rest_;
  std::string frames_;
  bool decided_ = false;
  std::size_t reads_ = 0;
  std::size_t written_ = 0;
};

asio::awaitable<std::size_t> serve_phase3_connection(std::string_view input,
                                                     const api::FrontEnd& state) {
  Phase3Stream stream(input);
  core::BufferedReader reader(stream);
  core::klar::HandshakeOutcome outcome;
  outcome.session_id = "fuzz";
  outcome.cipher = "chacha20-poly1305";
  outcome.session_key = kPhase3Key;
  (void)co_await api::serve_klar_phase3(std::move(outcome), reader, stream, state);
  co_return stream.bytes_written();
}

}  // namespace

void silence_logs() {
  core::set_default_level(core::LogLevel::off);
}

std::string process_payload(std::string_view payload, bool enforced) {
  auto& states = service_states();
  const Input input(payload, states.spine_id);
  return run_to_completion(
      api::process_jsonrpc_payload(input.view(), enforced ? states.enforced : states.permissive));
}

std::size_t serve_connection(std::string_view bytes, Exchange exchange) {
  auto& states = service_states();
  const Input input(bytes, states.spine_id);
  return run_to_completion(serve(input.view(), exchange, states.permissive));
}

std::size_t serve_phase3(std::string_view bytes) {
  auto& states = service_states();
  const Input input(bytes, states.spine_id);
  return run_to_completion(serve_phase3_connection(input.view(), states.permissive));
}

FramesRead read_frames(std::string_view input) {
  auto task = [](std::string_view bytes) -> asio::awaitable<FramesRead> {
    MemoryStream stream(bytes);
    api::BufferedReader reader(stream);
    FramesRead out;
    std::string payload;
    for (;;) {
      auto read = co_await api::binrpc::read_frame(reader, payload);
      if (!read) co_return out;
      if (!*read) break;
      if (api::binrpc::append_frame(out.reencoded, payload)) __builtin_trap();
    }
    out.clean = true;
    co_return out;
  };
  return run_to_completion(task(input));
}

}  // namespace kelvarn::fuzz
