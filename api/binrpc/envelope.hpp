#pragma once
// The messages that binary-RPC frames carry. A client sends
//   {"Request": {"context": {...}, "id": N, "message": {...}}}   (or its array form)
//   {"Cancel": {"trace_context": {...}, "request_id": N}}
// and the service answers each request it completes with
//   {"request_id":N,"message":{"Ok":<response>}}
// where <response> is the operation's own alternative (rpc_call.hpp).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "api/binrpc/rpc_call.hpp"
#include "core/json/errors.hpp"

namespace kelvarn::api::binrpc {

enum class TraceSampling : std::uint8_t { Sampled, Unsampled };

struct TraceContext {
  std::array<std::uint8_t, 16> trace_id{};  // least significant byte first
  std::uint64_t span_id = 0;
  TraceSampling sampling_decision = TraceSampling::Unsampled;
};

// A deadline that a request gives when none is on the wire.
inline constexpr std::chrono::seconds kDefaultDeadline{10};

struct RpcRequest {
  // After this the client no longer waits for the answer.
  std::chrono::steady_clock::time_point deadline;
  TraceContext trace_context;
  std::uint64_t id = 0;
  RpcCall call;
};

struct RpcCancel {
  TraceContext trace_context;  // zero, "Unsampled" when absent
  std::uint64_t request_id = 0;
};

using ClientMessage = std::variant<RpcRequest, RpcCancel>;

// Reads one client payload. Deadlines count from `read_at`, the moment the
// frame was read; a deadline too far off for the clock is no deadline at all.
// The requests's record is bound to `svc`. At most 127 levels of objects and
// arrays nest in one payload, the outermost object included.
std::expected<ClientMessage, core::json::ReadError> read_client_message(
    std::string_view payload, std::chrono::steady_clock::time_point read_at,
    const KelvarnApiService& svc);

// Appends the frame of the response to a served call. An answer too long for
// one frame is replaced by the operation's Err Internal "answer of {n} bytes
// exceeds the limit of 8388608 for one frame" (n: the payload it would have
// had), and the call records that refusal: false then. The answer is found
// too long while it is written, without making its whole text: `out` never
// holds much more than a frame.
bool append_response_frame(std::string& out, std::uint64_t request_id, RpcCall& call);

// The trace id as 32 hexadecimal digits, most significant first.
std::string trace_id_hex(const TraceContext& trace);

}  // namespace kelvarn::api::binrpc
