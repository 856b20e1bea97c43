/*
 * Reads a client's JSON payload into a request or a cancel, and writes the response frame of a
 * served call. read_client_message expects an object with a single key naming the kind. A Cancel
 * is read through its Record description. A Request is read through a field table whose callbacks
 * fill a RequestReading, and its message is read through the service. The deadline on the wire is
 * time left, and becomes a steady-clock instant counted from the moment of reading. A response
 * frame is written with a zeroed header that is filled in once the payload's length is known; an
 * answer too long for one frame is replaced by an Internal error.
 */
#include "api/binrpc/envelope.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "api/binrpc/frame.hpp"
#include "core/json/record_impl.hpp"

namespace kelvarn::api::binrpc {
namespace {

// A deadline as it travels: the time left. `given` is false when absent.
struct WireDeadline {
  // Only DeadlineCodec::read sets this, so a context without a deadline keeps false and
  // deadline_after gives it kDefaultDeadline.
  bool given = false;
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// The duration as the client writes it. Its nanos may exceed a second; deadline_after carries the
// excess into seconds.
struct DeadlineParts {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// Reads the duration and marks the deadline as given.
struct DeadlineCodec {
  bool read(core::json::Source& s, WireDeadline& d) const;
  void write(core::json::Writer&, const WireDeadline&) const {}
};

struct TraceIdCodec {
  static constexpr std::string_view kExpecting = "an array of length 16";
  // Peeks first so that a non-array, such as the string "00", fails as an invalid type naming the
  // expected array. read_byte_array then takes exactly 16 values from 0 to 255: the tests show 15
  // give "invalid length", 17 give "trailing characters" and 256 gives "invalid value".
  bool read(core::json::Source& s, std::array<std::uint8_t, 16>& id) const {
    core::json::JsonKind kind;
    if (!s.peek(kind)) return false;
    if (kind != core::json::JsonKind::Array) return core::json::fail_invalid_type(s, kExpecting);
    return core::json::read_byte_array(s, id, kExpecting);
  }
  void write(core::json::Writer& w, const std::array<std::uint8_t, 16>& id) const {
    w.byte_array(id);
  }
};

struct WireContext {
  WireDeadline deadline;
  TraceContext trace_context;
};

}  // namespace
}  // namespace kelvarn::api::binrpc

namespace kelvarn::core::json {

using api::binrpc::DeadlineCodec;
using api::binrpc::DeadlineParts;
using api::binrpc::RpcCancel;
using api::binrpc::TraceContext;
using api::binrpc::TraceIdCodec;
using api::binrpc::TraceSampling;
using api::binrpc::WireContext;

// Both parts are required, and unknown members are refused: {"secs":1,"nanos":0,"x":1} fails with
// unknown field `x`.
template <>
struct Record<DeadlineParts> {
  static constexpr std::string_view name = "Duration";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field<&DeadlineParts::secs>("secs"),
      field<&DeadlineParts::nanos>("nanos"),
  };
};

template <>
struct Enum<TraceSampling> {
  static constexpr std::string_view name = "SamplingDecision";
  static constexpr std::array variants = {unit_variant("Sampled"), unit_variant("Unsampled")};
};

// All three members are required; the id goes through TraceIdCodec rather than as a plain array.
template <>
struct Record<TraceContext> {
  static constexpr std::string_view name = "TraceContext";
  static constexpr auto fields = std::tuple{
      field<&TraceContext::trace_id>("trace_id", TraceIdCodec{}),
      field<&TraceContext::span_id>("span_id"),
      field<&TraceContext::sampling_decision>("sampling_decision"),
  };
};

// The deadline may be absent and then stays not given, but trace_context is required: an empty
// context fails with missing field `trace_context`.
template <>
struct Record<WireContext> {
  static constexpr std::string_view name = "Context";
  static constexpr auto fields = std::tuple{
      field<&WireContext::deadline>("deadline", DeadlineCodec{}).defaulted(),
      field<&WireContext::trace_context>("trace_context"),
  };
};

// A cancel may omit its trace context, which then stays zero and Unsampled; request_id is
// required.
template <>
struct Record<RpcCancel> {
  static constexpr std::string_view name = "Cancel";
  static constexpr auto fields = std::tuple{
      field<&RpcCancel::trace_context>("trace_context").defaulted(),
      field<&RpcCancel::request_id>("request_id"),
  };
};

// Only ever read.
template bool ValueCodec<DeadlineParts>::read(Source&, DeadlineParts&);
template bool ValueCodec<TraceSampling>::read(Source&, TraceSampling&);
template bool ValueCodec<TraceContext>::read(Source&, TraceContext&);
template bool ValueCodec<WireContext>::read(Source&, WireContext&);
template bool ValueCodec<RpcCancel>::read(Source&, RpcCancel&);

}  // namespace kelvarn::core::json

namespace kelvarn::api::binrpc {
namespace {

using core::json::Source;
using Clock = std::chrono::steady_clock;

// Any pair of values is accepted here; deadline_after deals with their range.
bool DeadlineCodec::read(Source& s, WireDeadline& d) const {
  DeadlineParts parts;
  if (!core::json::ValueCodec<DeadlineParts>::read(s, parts)) return false;
  d = WireDeadline{true, parts.secs, parts.nanos};
  return true;
}

// The instant `d` after `from`; the clock's last instant when that lies
// beyond it.
Clock::time_point deadline_after(Clock::time_point from, const WireDeadline& d) {
  // With no deadline, a frame read at time T gets T + 10 s.
  if (!d.given) return from + kDefaultDeadline;
  using std::chrono::nanoseconds;
  constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
  // Example: secs 0 and nanos 1500000000 give secs 1 and a remainder of 500000000, so 1.5 s.
  const std::uint64_t secs = d.secs + d.nanos / kNanosPerSec;  // nanos carried into seconds
  // The carry can wrap only when secs is near the top of uint64. The wrapped sum is then smaller,
  // and the deadline becomes the clock's last instant (the tests' maximum secs and nanos read as
  // "never").
  if (secs < d.secs) return Clock::time_point::max();
  const auto room = Clock::time_point::max() - from;  // nanoseconds left on the clock
  const std::uint64_t room_secs = static_cast<std::uint64_t>(room.count()) / kNanosPerSec;
  // Checking whole seconds first means that when secs < room_secs, secs * kNanosPerSec plus a
  // remainder under a second stays within room. The multiplication and the addition to `from`
  // therefore cannot overflow.
  if (secs >= room_secs) return Clock::time_point::max();
  return from +
         nanoseconds(static_cast<std::int64_t>(secs * kNanosPerSec + d.nanos % kNanosPerSec));
}

// The "Request" body as it is being read.
struct RequestReading {
  // Lets read_message hand the message to the service's request reader.
  const KelvarnApiService* svc;
  WireContext context;
  std::uint64_t id = 0;
  RpcCall call;
};

// The three readers below are the callbacks of kRequestFields; each casts the opaque pointer back
// to the RequestReading being filled.
bool read_context(Source& s, void* r) {
  return core::json::ValueCodec<WireContext>::read(s, static_cast<RequestReading*>(r)->context);
}
bool read_id(Source& s, void* r) {
  return core::json::ValueCodec<std::uint64_t>::read(s, static_cast<RequestReading*>(r)->id);
}
bool read_message(Source& s, void* r) {
  auto& reading = *static_cast<RequestReading*>(r);
  return read_rpc_request(s, *reading.svc, reading.call);
}
void clear_nothing(void*) {}  // every field is required

// The tests show these members accepted in any order and in array form, and a repeated "id"
// refused as a duplicate.
constexpr core::json::FieldReadOps kRequestFields[] = {
    {"context", false, false, &read_context, &clear_nothing},
    {"id", false, false, &read_id, &clear_nothing},
    {"message", false, false, &read_message, &clear_nothing},
};
constexpr core::json::RecordReadOps kRequestRecord{kRequestFields, false};

// The position here is the index find_variant yields: 0 for Request, 1 for Cancel.
// read_message_body depends on this order.
constexpr std::array<std::string_view, 2> kMessageKinds = {"Request", "Cancel"};

// Index 1 is a Cancel; any other index is read as a Request.
bool read_message_body(Source& s, std::size_t kind, Clock::time_point read_at,
                       const KelvarnApiService& svc, ClientMessage& out) {
  if (kind == 1) {
    RpcCancel cancel;
    if (!core::json::ValueCodec<RpcCancel>::read(s, cancel)) return false;
    out = cancel;
    return true;
  }
  // The context starts default, so its deadline stays not given unless the payload has one.
  RequestReading reading{&svc, {}, 0, {}};
  if (!core::json::read_record(s, &reading, kRequestRecord, core::json::Shape{"Request", {}})) {
    return false;
  }
  // The deadline counts from read_at, when the frame was read, not from the end of parsing.
  out = RpcRequest{deadline_after(read_at, reading.context.deadline), reading.context.trace_context,
                   reading.id, std::move(reading.call)};
  return true;
}

}  // namespace

std::expected<ClientMessage, core::json::ReadError> read_client_message(
    std::string_view payload, Clock::time_point read_at, const KelvarnApiService& svc) {
  core::json::TextSource s(payload);
  ClientMessage out;
  core::json::JsonKind kind;
  std::string_view key;
  std::size_t index = 0;
  // Each step runs only while every earlier step succeeded, so take_error reports the first
  // failure.
  bool ok = s.peek(kind);
  // Any top-level value but an object, such as a string or an array, is reported as "expected
  // value".
  if (ok && kind != core::json::JsonKind::Object) ok = s.fail_at_next("expected value");
  if (ok) ok = s.begin_object();
  if (ok) {
    const core::json::Next next = s.next_key(key);
    // An empty object names no kind and fails the same way.
    if (next == core::json::Next::End) ok = s.fail_at_next("expected value");
    if (next == core::json::Next::Fail) ok = false;
  }
  if (ok) ok = core::json::find_variant(s, key, kMessageKinds, index);
  // close_enum_object refuses a second key, so two "Cancel" keys fail with "expected value".
  // finish refuses anything but whitespace after the object.
  ok = ok && read_message_body(s, index, read_at, svc, out) && s.close_enum_object() && s.finish();
  if (!ok) return std::unexpected(s.take_error());
  return out;
}

namespace {

// Appends the response frame; the length of its payload. A payload longer
// than a frame is counted as it is written, not kept: what `out` holds past
// the frame is then not the answer.
std::size_t append_framed_response(std::string& out, std::uint64_t request_id,
                                   const RpcCall& call) {
  // Where this frame starts, so the placeholder header can later be overwritten with the length.
  const std::size_t mark = out.size();
  out.append(kFrameHeaderSize, '\0');
  out += R"({"request_id":)";
  out += std::to_string(request_id);
  out += R"(,"message":{"Ok":)";
  constexpr std::string_view kEnd = "}}";
  // head counts the payload bytes before the response. The response's budget is what is left of a
  // frame after head and the closing "}}".
  const std::size_t head = out.size() - mark - kFrameHeaderSize;
  const std::size_t response =
      append_rpc_response(out, call, kMaxFramePayload - head - kEnd.size());
  out += kEnd;
  // This is the length the payload would have, even past the limit, because append_rpc_response
  // counts what it does not keep.
  const std::size_t length = head + response + kEnd.size();
  // The header is written only for a frame that fits; otherwise append_response_frame discards the
  // text.
  if (length <= kMaxFramePayload) {
    const auto header = core::frame_header(static_cast<std::uint32_t>(length));
    std::ranges::copy(header, out.begin() + static_cast<std::ptrdiff_t>(mark));
  }
  return length;
}

}  // namespace

bool append_response_frame(std::string& out, std::uint64_t request_id, RpcCall& call) {
  const std::size_t mark = out.size();
  const std::size_t length = append_framed_response(out, request_id, call);
  // The answer's size is noted for its row before any refusal, so it is the full length even when
  // the answer is too long.
  if (call.row != nullptr) note_answer_size(*call.row, length);
  if (length <= kMaxFramePayload) return true;
  // A single answer is never cut: the client learns why it has none, and
  // the connection goes on.
  // The frame's worth of text it held goes back: only the error is queued.
  out.resize(mark);
  // Releases the capacity the too-long text used, not just its length.
  out.shrink_to_fit();
  call.refused = ApiError::internal(fmt::format(
      "answer of {} bytes exceeds the limit of {} for one frame", length, kMaxFramePayload));
  // Writes the frame again, this time with the refusal set on the call as its answer.
  append_framed_response(out, request_id, call);
  return false;
}

std::string trace_id_hex(const TraceContext& trace) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Walks backwards because trace_id keeps its least significant byte first: the bytes [1,0,…,0,2]
  // print as "02" followed by zeros and then "01".
  for (auto it = trace.trace_id.rbegin(); it != trace.trace_id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xf];
  }
  return out;
}

}  // namespace kelvarn::api::binrpc
