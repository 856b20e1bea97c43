#include "fuzz/fuzz_support.hpp"

#include <cstring>
#include <memory>
#include <utility>

#include "api/binrpc/frame.hpp"
#include "api/jsonrpc/http_exchange.hpp"
#include "api/jsonrpc/jsonrpc_state.hpp"
#include "api/jsonrpc/line_exchange.hpp"
#include "api/jsonrpc/payload.hpp"
#include "api/jsonrpc/protocol_negotiation.hpp"
#include "api/jsonrpc/uds_routing.hpp"
#include "api/net/stream_io.hpp"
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
  api::JsonRpcState permissive{service, api::AuthMode::Permissive};
  api::JsonRpcState enforced{service, api::AuthMode::Enforced};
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
                                        const api::JsonRpcState& state) {
  auto routed = co_await api::route_connection(stream, reader);
  if (!routed) co_return;
  switch (routed->kind) {
    case api::Route::Kind::Negotiate: {
      // No binary-RPC channel and no KLAR provider, as a server without them.
      const api::NegotiationContext context;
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
                                   const api::JsonRpcState& state) {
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
