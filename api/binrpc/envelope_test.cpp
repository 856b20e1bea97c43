// Client messages as the binary RPC reads them from a frame's payload, and
// the response frames it writes for served calls.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/binrpc/envelope.hpp"
#include "api/binrpc/frame.hpp"
#include "core/service/kelvarn_service.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api::binrpc {
namespace {

using Clock = std::chrono::steady_clock;
using kelvarn::testing::run_sync;

// The trace context most cases use: first byte 1, last byte 2, span 7, sampled. It prints as
// kTraceText.
constexpr const char* kTrace =
    R"({"trace_id":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2],"span_id":7,"sampling_decision":"Sampled"})";
constexpr const char* kId = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90";

// Each search restarts from the front. The inserted texts contain no "$", so the loops end once
// every marker is replaced.
std::string fill(std::string pattern) {
  for (auto at = pattern.find("$T"); at != std::string::npos; at = pattern.find("$T")) {
    pattern.replace(at, 2, kTrace);
  }
  for (auto at = pattern.find("$ID"); at != std::string::npos; at = pattern.find("$ID")) {
    pattern.replace(at, 3, kId);
  }
  return pattern;
}

// A request around `message`, with `context` as its context.
std::string request(const std::string& message,
                    const std::string& context = R"({"trace_context":$T})") {
  // Every request carries id 5, which the outcomes and response frames below expect.
  return fill(R"({"Request":{"context":)" + context + R"(,"id":5,"message":)" + message + "}}");
}

// Reduces a trace context to "hexid/span/S|U" so one string comparison checks all three members.
std::string trace_text(const TraceContext& t) {
  return fmt::format("{}/{}/{}", trace_id_hex(t), t.span_id,
                     t.sampling_decision == TraceSampling::Sampled ? "S" : "U");
}

// What a payload reads as: the request's id, operation, deadline (time after
// reading, in ms) and trace; the cancel's id and trace; or the error text.
std::string outcome(const std::string& payload) {
  // A fresh, empty service for each payload, so no case sees another's state.
  const KelvarnApiService svc;
  const auto read_at = Clock::now();
  auto message = read_client_message(payload, read_at, svc);
  if (!message) return "error: " + message.error().message;
  if (const auto* r = std::get_if<RpcRequest>(&*message)) {
    // Because read_at is the same instant the reader counted from, the difference is exact: 10000
    // for the default deadline. A deadline at the clock's last instant prints as "never".
    const std::string deadline =
        r->deadline == Clock::time_point::max()
            ? "never"
            : std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(r->deadline - read_at)
                      .count());
    return fmt::format("request {} {} +{} {}", r->id, r->call.name, deadline,
                       trace_text(r->trace_context));
  }
  // Anything that is not a request must be a cancel.
  const auto& c = std::get<RpcCancel>(*message);
  return fmt::format("cancel {} {}", c.request_id, trace_text(c.trace_context));
}

struct Case {
  std::string payload;
  std::string expected;  // the outcome, or a prefix of an error's text
};

// An expected error is matched as a prefix, because error texts go on past the point the cases
// check (the unknown-variant text reaches "at line").
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = outcome(c.payload);
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.payload << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.payload;
    }
  }
}

// The smallest valid operation: ListSpines with an empty request.
constexpr const char* kSpineList = R"({"ListSpines":{"request":{}}})";
// kTrace's id printed most significant byte first: its last byte 2 leads and its first byte 1
// ends.
const std::string kTraceText = "02000000000000000000000000000001/7/S";

// The request envelope: object and array forms, members in any order and unknown ones skipped,
// deadlines given as objects or arrays. The nanos carry (0 s + 1500000000 ns reads as +1500), a
// sum that wraps reads as "never", and each context part has its own error.
TEST(ClientMessage, RequestEnvelope) {
  check({
      {request(kSpineList), "request 5 ListSpines +10000 " + kTraceText},
      // Array forms, and members in any order with unknown ones skipped.
      {fill(R"({"Request":[{"trace_context":$T},5,{"ListSpines":[{}]}]})"),
       "request 5 ListSpines +10000 " + kTraceText},
      {fill(R"( {"Request":{"x":[{}],"message":{"ListSpines":{"request":[]}},"id":5,)"
            R"("context":[{"secs":1,"nanos":0},$T]}} )"),
       "request 5 ListSpines +1000 " + kTraceText},
      {request(kSpineList, R"({"deadline":{"secs":0,"nanos":1500000000},"trace_context":$T})"),
       "request 5 ListSpines +1500 " + kTraceText},
      {request(kSpineList, R"({"deadline":[2,0],"trace_context":$T,"more":null})"),
       "request 5 ListSpines +2000 " + kTraceText},
      {request(
           kSpineList,
           R"({"deadline":{"secs":18446744073709551615,"nanos":4294967295},"trace_context":$T})"),
       "request 5 ListSpines +never " + kTraceText},
      {request(kSpineList, R"({"trace_context":{"trace_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                           R"("span_id":0,"sampling_decision":{"Unsampled":null}}})"),
       "request 5 ListSpines +10000 00000000000000000000000000000000/0/U"},
      {request(kSpineList, "{}"), "error: missing field `trace_context`"},
      {request(kSpineList, R"({"deadline":{"secs":1,"nanos":0,"x":1},"trace_context":$T})"),
       "error: unknown field `x`"},
      {request(kSpineList, R"({"deadline":{"secs":1},"trace_context":$T})"),
       "error: missing field `nanos`"},
      {request(kSpineList, R"({"deadline":null,"trace_context":$T})"), "error: invalid type: null"},
      {request(kSpineList, R"({"deadline":{"secs":-1,"nanos":0},"trace_context":$T})"),
       "error: invalid value: integer `-1`"},
      {request(kSpineList, R"({"trace_context":{"trace_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                           R"("span_id":0,"sampling_decision":"Sampled"}})"),
       "error: invalid length 15"},
      {request(kSpineList, R"({"trace_context":{"trace_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                           R"("span_id":0,"sampling_decision":"Sampled"}})"),
       "error: trailing characters"},
      {request(kSpineList, R"({"trace_context":{"trace_id":[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                           R"("span_id":0,"sampling_decision":"Sampled"}})"),
       "error: invalid value: integer `256`"},
      {request(kSpineList, R"({"trace_context":{"trace_id":"00","span_id":0,)"
                           R"("sampling_decision":"Sampled"}})"),
       "error: invalid type: string"},
      {fill(R"({"Request":[{"trace_context":$T},5]})"), "error: invalid length 2"},
      {fill(R"({"Request":{"context":{"trace_context":$T},"id":5,"id":6,"message":{}}})"),
       "error: duplicate field `id`"},
      {fill(R"({"Request":{"context":{"trace_context":$T},"id":5.0,"message":{}}})"),
       "error: invalid type: floating point"},
  });
}

// A cancel's missing trace context reads as zero and Unsampled. At the top level only an object
// with exactly one known key is accepted; whitespace may follow it, but other text may not.
TEST(ClientMessage, CancelAndTopLevel) {
  check({
      {R"({"Cancel":{"request_id":9}})", "cancel 9 00000000000000000000000000000000/0/U"},
      {fill(R"({"Cancel":[$T,9]})"), "cancel 9 " + kTraceText},
      {fill(R"({"Cancel":{"x":{"y":[]},"trace_context":$T,"request_id":9}})"),
       "cancel 9 " + kTraceText},
      {R"({"Cancel":{}})", "error: missing field `request_id`"},
      {R"({"Ping":{}})", "error: unknown variant `Ping`"},
      {R"("Request")", "error: expected value"},
      {R"([])", "error: expected value"},
      {R"({})", "error: expected value"},
      {"", "error: EOF while parsing a value"},
      {R"({"Cancel":{"request_id":9},"Cancel":{"request_id":9}})", "error: expected value"},
      {R"({"Cancel":{"request_id":9}} {})", "error: trailing characters"},
      {"{\"Cancel\":{\"request_id\":9}} \n\t", "cancel 9 00000000000000000000000000000000/0/U"},
      {R"({"Cancel":{"request_id":9})", "error: EOF while parsing"},
  });
}

// The operation inside a request: object or array form, unknown members skipped, escapes decoded,
// names matched case-sensitively. Wrong shapes, duplicates, unknown names and a malformed UUID
// each fail with their own error.
TEST(ClientMessage, RequestEnumeration) {
  check({
      {request(kSpineList), "request 5 ListSpines +10000 " + kTraceText},
      {request(R"({"ListSpines":[{}]})"), "request 5 ListSpines +10000 " + kTraceText},
      {request(R"({"ListSpines":{"a":{"b":[1,{"c":null}]},"request":[],"z":"q"}})"),
       "request 5 ListSpines +10000 " + kTraceText},
      {request(R"({"GetSpine":{"request":{"spine_id":"$ID"}}})"),
       "request 5 GetSpine +10000 " + kTraceText},
      // Escapes are decoded before names are compared.
      {request(R"({"Get\u0053pine":{"requ\u0065st":{"spine_id":"$ID"}}})"),
       "request 5 GetSpine +10000 " + kTraceText},
      {request(R"({"GetSpine":{}})"), "error: missing field `request`"},
      {request(R"({"ListSpines":{}})"), "error: missing field `request`"},
      {request(R"({"GetSpine":[]})"),
       "error: invalid length 0, expected struct variant KelvarnRpcRequest::GetSpine with 1 "
       "element"},
      {request(R"({"ListSpines":[{},{}]})"), "error: trailing characters"},
      {request(R"({"ListSpines":[{},]})"), "error: trailing comma"},
      {request(R"({"ListSpines":{"request":{},"request":{}}})"),
       "error: duplicate field `request`"},
      {request(R"({"ListSpines":{"request":{},"request")"), "error: "},
      {request(R"({"GetSpine":5})"),
       "error: invalid type: integer `5`, expected struct variant KelvarnRpcRequest::GetSpine"},
      {request(R"({"GetSpine":null})"), "error: invalid type: null"},
      {request(R"("GetSpine")"), "error: invalid type: unit variant, expected struct variant"},
      {request(R"("Nothing")"), "error: unknown variant `Nothing`, expected one of `CreateSpine`"},
      {request(R"({"getSpine":{"request":{"spine_id":"$ID"}}})"), "error: unknown variant"},
      {request(R"({"GETSPINE":{"request":{"spine_id":"$ID"}}})"), "error: unknown variant"},
      {request(R"({"ListSpines":[{}],"GetTip":[{}]})"), "error: expected value"},
      {request("{}"), "error: expected value"},
      {request(R"({"GetSpine":{"request":{"spine_id":"nope"}}})"), "error: UUID parsing failed"},
  });
  // The unknown-variant error lists every operation, in declaration order.
  const std::string unknown = outcome(request(R"({"X":[{}]})"));
  // The listing ends with these two names, the operations declared last.
  EXPECT_NE(unknown.find("`TrustEventCount`, `NegotiateKlar` at line"), std::string::npos)
      << unknown;
}

// Levels of objects and arrays in a payload whose record nests `extra` arrays
// inside the request's unknown member.
std::string nested_request(int extra) {
  // The extra brackets sit inside the unknown member "x". It is skipped, but its depth still
  // counts toward the limit.
  return request(R"({"ListSpines":{"x":)" + std::string(extra, '[') + std::string(extra, ']') +
                 R"(,"request":{}}})");
}

// 4 + 123 = 127 levels is accepted; 124 arrays make 128, which passes the limit.
TEST(ClientMessage, NestingLimit) {
  // The payload's object, the request body, the message object and its body:
  // 4 levels before the skipped arrays, 127 in all.
  EXPECT_EQ(outcome(nested_request(123)), "request 5 ListSpines +10000 " + kTraceText);
  EXPECT_TRUE(outcome(nested_request(124)).starts_with("error: recursion limit exceeded"))
      << outcome(nested_request(124));
}

// ------------------------------------------------------------ responses

std::string response(const KelvarnApiService& svc, const std::string& message,
                     AuthMode mode = AuthMode::Permissive) {
  // Reads the request, runs its call, frames the answer under id 5, checks the header against the
  // frame and returns the payload.
  auto read = read_client_message(request(message), Clock::now(), svc);
  EXPECT_TRUE(read) << message;
  if (!read) return {};
  auto& call = std::get<RpcRequest>(*read).call;
  run_sync(serve_kelvarn_rpc(call, mode));
  std::string frame;
  EXPECT_TRUE(append_response_frame(frame, 5, call));
  // The header's four bytes hold the payload length, most significant byte first, and must match
  // the rest of the frame.
  const std::size_t length = (std::size_t{static_cast<unsigned char>(frame[0])} << 24) |
                             (std::size_t{static_cast<unsigned char>(frame[1])} << 16) |
                             (std::size_t{static_cast<unsigned char>(frame[2])} << 8) |
                             static_cast<unsigned char>(frame[3]);
  EXPECT_EQ(length + kFrameHeaderSize, frame.size());
  return frame.substr(kFrameHeaderSize);
}

// The envelope's Ok wraps the operation's own Ok or Err arm. A missing spine gives Err
// SpineNotFound carrying the requested id.
TEST(RpcResponse, OkAndErrArmsInDeclarationOrder) {
  const KelvarnApiService svc;
  EXPECT_EQ(
      response(svc, kSpineList),
      R"({"request_id":5,"message":{"Ok":{"ListSpines":{"Ok":{"spine_ids":[],"count":0}}}}})");
  EXPECT_EQ(
      response(svc, R"({"GetSpine":{"request":{"spine_id":"$ID"}}})"),
      R"({"request_id":5,"message":{"Ok":{"GetSpine":{"Ok":{"found":false,"spine":null}}}}})");
  EXPECT_EQ(
      response(svc, R"({"SealSpine":{"request":{"spine_id":"$ID","sealer":"did:a"}}})"),
      fill(R"({"request_id":5,"message":{"Ok":{"SealSpine":{"Err":{"SpineNotFound":"$ID"}}}}})"));
  EXPECT_EQ(
      response(svc, R"({"GetTip":{"request":{"spine_id":"$ID"}}})"),
      fill(R"({"request_id":5,"message":{"Ok":{"GetTip":{"Err":{"SpineNotFound":"$ID"}}}}})"));
  // Error texts are escaped as JSON strings.
  EXPECT_EQ(
      response(svc, R"({"SealSpine":{"request":{"spine_id":"$ID","sealer":"x\"y"}}})"),
      fill(R"({"request_id":5,"message":{"Ok":{"SealSpine":{"Err":{"SpineNotFound":"$ID"}}}}})"));
}

// Without credentials in enforced mode, CreateSpine is answered with PermissionDenied. The store
// stays empty, which shows the operation never ran.
TEST(RpcResponse, EnforcedModeRefusesWithoutRunning) {
  const KelvarnApiService svc;
  EXPECT_EQ(response(svc, R"({"CreateSpine":{"request":{"name":"n","owner":"did:a"}}})",
                     AuthMode::Enforced),
            R"x({"request_id":5,"message":{"Ok":{"CreateSpine":{"Err":{"PermissionDenied":)x"
            R"x("method \"spine.create\" requires authentication (auth mode: enforced)"}}}}})x");
  EXPECT_TRUE(svc.ledger().store().list_spine_ids().empty());
}

// An answer longer than a frame is found while it is written, and replaced
// by the operation's Internal error naming the length the whole answer would
// have had: a deep proof (many small pieces) and a spine whose name alone
// passes the frame (one piece).
TEST(RpcResponse, AnAnswerLongerThanAFrameIsReplacedByItsLength) {
  const KelvarnApiService svc;
  core::KelvarnService& ledger = svc.ledger();
  const auto deep = ledger.create_spine(core::Did(std::string("did:a")), std::string("deep"));
  ASSERT_TRUE(deep);
  // Some 75,000 later entries make a proof of the first longer than a frame.
  std::vector<core::EntryType> notes(76000, core::EntryType::MetadataUpdate{"f", "v"});
  const auto appended = ledger.append_entry_types(*deep, std::move(notes));
  ASSERT_TRUE(appended);
  // A name of kMaxFramePayload bytes alone makes GetSpine's answer longer than a frame, in a
  // single piece.
  const auto named =
      ledger.create_spine(core::Did(std::string("did:a")), std::string(kMaxFramePayload, 'n'));
  ASSERT_TRUE(named);
  const std::string messages[] = {
      fmt::format(
          R"({{"GenerateInclusionProof":{{"request":{{"spine_id":"{}","entry_hash":"{}"}}}}}})",
          deep->to_string(), core::hash_hex_full(appended->hashes.front())),
      fmt::format(R"({{"GetSpine":{{"request":{{"spine_id":"{}"}}}}}})", named->to_string()),
  };
  for (const std::string& message : messages) {
    SCOPED_TRACE(message.substr(0, 40));
    auto read = read_client_message(request(message), Clock::now(), svc);
    ASSERT_TRUE(read);
    auto& call = std::get<RpcRequest>(*read).call;
    run_sync(serve_kelvarn_rpc(call, AuthMode::Permissive));
    ASSERT_EQ(call.op->error(), nullptr);
    // Builds the whole answer with no limit, to know the length the refusal must name.
    std::string whole = R"({"request_id":5,"message":{"Ok":)";
    append_rpc_response(whole, call);
    whole += "}}";
    // Guards the premise that each answer really exceeds one frame.
    ASSERT_GT(whole.size(), kMaxFramePayload);

    std::string frame;
    // The call is refused (false), and the frame carries the operation's Internal error naming
    // whole.size().
    EXPECT_FALSE(append_response_frame(frame, 5, call));
    EXPECT_EQ(
        frame.substr(kFrameHeaderSize),
        fmt::format(R"({{"request_id":5,"message":{{"Ok":{{"{}":{{"Err":{{"Internal":)"
                    R"("answer of {} bytes exceeds the limit of 8388608 for one frame"}}}}}}}}}})",
                    call.name, whole.size()));
  }
}

TEST(RpcResponse, OperationNamesForTraces) {
  // Span names are "KelvarnRpc." followed by the operation name in snake case.
  EXPECT_EQ(rpc_span_name("GetSpine"), "KelvarnRpc.get_spine");
  EXPECT_EQ(rpc_span_name("MintCertificateBatch"), "KelvarnRpc.mint_certificate_batch");
}

}  // namespace
}  // namespace kelvarn::api::binrpc
