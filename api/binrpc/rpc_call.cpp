#include "api/binrpc/rpc_call.hpp"

#include <utility>

#include <fmt/format.h>

#include "api/binrpc/frame.hpp"
#include "core/json/errors.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/text/ascii.hpp"

namespace kelvarn::api::binrpc {
namespace {

using core::json::JsonKind;
using core::json::Next;
using core::json::Source;

constexpr std::string_view kEnumeration = "KelvarnRpcRequest";

// The record being read: where the bound operation goes, and what it binds to.
struct Reading {
  const KelvarnApiService* svc;
  RpcCall* call;
};

bool read_request_member(Source& s, void* record) {
  auto& reading = *static_cast<Reading*>(record);
  return reading.call->row->bind_source(*reading.svc, s, reading.call->op);
}

void clear_request_member(void* record) {
  static_cast<Reading*>(record)->call->op.reset();
}

// Every alternative carries one field, "request", holding its record.
constexpr core::json::FieldReadOps kRequestField[] = {
    {"request", false, false, &read_request_member, &clear_request_member},
};
constexpr core::json::RecordReadOps kAlternative{kRequestField, false};

bool read_alternative(Source& s, std::string_view name, const KelvarnApiService& svc,
                      RpcCall& out) {
  std::size_t index = 0;
  if (!core::json::find_variant(s, name, rpc_operation_names(), index)) return false;
  out.name = rpc_operation_names()[index];
  out.row = find_rpc_operation(out.name);
  Reading reading{&svc, &out};
  const core::json::Shape shape{out.name, kEnumeration};
  return core::json::read_record(s, &reading, kAlternative, shape);
}

}  // namespace

bool read_rpc_request(Source& s, const KelvarnApiService& svc, RpcCall& out) {
  JsonKind kind;
  if (!s.peek(kind)) return false;
  bool ok = false;
  if (kind == JsonKind::String) {
    // A bare name is a unit variant; every operation carries a record.
    std::string_view name;
    std::size_t index = 0;
    ok = s.read_str(name) && core::json::find_variant(s, name, rpc_operation_names(), index) &&
         s.fail(core::json::msg_invalid_type(core::json::Unexpected::unit_variant(),
                                             "struct variant"));
  } else if (kind != JsonKind::Object) {
    ok = s.fail_at_next("expected value");
  } else if (s.begin_object()) {
    std::string_view name;
    const Next next = s.next_key(name);
    if (next == Next::End) {
      ok = s.fail_at_next("expected value");
    } else if (next == Next::Item) {
      const std::string key(name);  // the view ends with the next read
      ok = read_alternative(s, key, svc, out) && s.close_enum_object();
    }
  }
  if (!ok) out = RpcCall{};
  return ok;
}

std::string rpc_span_name(std::string_view name) {
  std::string out = "KelvarnRpc.";
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    if (core::is_ascii_upper(c)) {
      if (k > 0) out += '_';
      out += core::ascii_to_lower(c);
    } else {
      out += c;
    }
  }
  return out;
}

asio::awaitable<void> serve_kelvarn_rpc(RpcCall& call, AuthMode auth_mode,
                                        core::MemoryBudget::StartPass* pass) {
  if (auto refused = check_access(auth_mode, *call.row)) {
    call.refused = std::move(refused);
    co_return;
  }
  // A batch whose answer could not fit in one frame is refused before any
  // of it runs, rather than run and then left unanswered.
  if (const std::size_t items = call.op->batch_items(); items > 0) {
    const std::size_t limit = batch_item_limit(call.op->largest_answer_item());
    if (items > limit) {
      call.refused = ApiError::invalid_request(
          fmt::format("batch of {} items exceeds the limit of {} for one answer", items, limit));
      co_return;
    }
  }
  // So is a write whose answer echoes its request, when that could not fit:
  // it would be applied and then left unanswered.
  if (call.op->echoed_answer_text() + kAnswerEnvelopeRoom > kMaxFramePayload) {
    call.refused = ApiError::invalid_request(
        fmt::format("answer would exceed the limit of {} bytes for one frame", kMaxFramePayload));
    co_return;
  }
  co_await run_operation(call.row->mode, *call.op, pass);
}

std::size_t batch_item_limit(std::size_t largest_item) {
  return (kMaxFramePayload - kAnswerEnvelopeRoom) / largest_item;
}

std::size_t append_rpc_response(std::string& out, const RpcCall& call, std::size_t limit) {
  const std::size_t start = out.size();
  core::json::TextWriter w(out);
  out += '{';
  w.string(call.name);
  const ApiError* error = call.refused ? &*call.refused : call.op->error();
  if (error != nullptr) {
    // As long as the request's own text at most: kept whole.
    out += R"(:{"Err":{)";
    w.string(error->kind_name());
    out += ':';
    w.string(error->text());
    out += "}}}";
    return out.size() - start;
  }
  out += R"(:{"Ok":)";
  constexpr std::string_view kEnd = "}}";
  const std::size_t head = out.size() - start;
  const std::size_t room = limit > head + kEnd.size() ? limit - head - kEnd.size() : 0;
  const std::size_t result = call.op->append_result_declared(out, room);
  out += kEnd;
  return head + result + kEnd.size();
}

}  // namespace kelvarn::api::binrpc
