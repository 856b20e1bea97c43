#include "api/jsonrpc/payload.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/jsonrpc/dispatch.hpp"
#include "api/jsonrpc/error_codes.hpp"
#include "api/net/stream_io.hpp"
#include "core/json/source.hpp"

namespace kelvarn::api {
namespace {

void append_error(std::string& out, std::int32_t code, std::string message) {
  append_jsonrpc_response(
      out, JsonRpcResponse::failure({code, std::move(message), std::nullopt}, nullptr));
}

// No "id" member, or a null one.
bool lacks_id(const nlohmann::json& object) {
  const auto it = object.find("id");
  return it == object.end() || it->is_null();
}

// Answers one request value into `out`. A request that cannot be read is
// answered with -32600 and `invalid_prefix` before the reader's message.
asio::awaitable<void> answer_value(nlohmann::json& value, bool notification,
                                   std::string_view invalid_prefix, const FrontEnd& state,
                                   std::string& out) {
  auto request = jsonrpc_request_from_value(value);
  if (!request) {
    if (!notification) {
      append_error(out, kJsonRpcInvalidRequest,
                   fmt::format("{}{}", invalid_prefix, request.error()));
    }
    co_return;
  }
  if (request->jsonrpc != "2.0") {
    if (!notification) {
      append_jsonrpc_response(out, JsonRpcResponse::invalid_version(std::move(request->id)));
    }
    co_return;
  }
  co_await answer_jsonrpc_request(state, std::move(*request), notification, out);
}

// Lets the other tasks of this loop run (their connections' reads, accepts,
// answers) before going on.
asio::awaitable<void> yield_to_loop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Members are read one at a time from the batch's text, each finished before
// the next starts, so the batch is never held as one value and its answers
// go out as they come.
asio::awaitable<void> process_batch(const core::json::ArrayMembers& batch,
                                    const FrontEnd& state, PayloadReply& reply) {
  if (batch.count == 0) {
    append_error(reply.text, kJsonRpcInvalidRequest, "empty batch");
    co_return;
  }
  if (batch.count > kMaxBatchMembers) {
    append_error(
        reply.text, kJsonRpcInvalidRequest,
        fmt::format("batch of {} requests exceeds the limit of {}", batch.count, kMaxBatchMembers));
    co_return;
  }
  bool opened = false;
  for (std::size_t k = 0; k < batch.members.size(); ++k) {
    if (k > 0) {
      co_await reply.flush_if_full();
      co_await yield_to_loop();
    }
    core::json::ReadError ignored;
    // The whole batch was checked already: each member parses.
    std::optional<nlohmann::json> member = core::json::parse_json(batch.members[k], ignored);
    if (!member) continue;
    const bool notification = !member->is_object() || lacks_id(*member);
    std::string& out = reply.text;
    const std::size_t mark = out.size();
    out += opened ? ',' : '[';
    co_await answer_value(*member, notification, "invalid request in batch: ", state, out);
    if (out.size() == mark + 1) {
      out.resize(mark);  // a notification: nothing to separate
    } else {
      opened = true;
    }
  }
  if (opened) reply.text += ']';
}

}  // namespace

asio::awaitable<void> PayloadReply::flush_if_full() {
  if (text.size() < kReplyFlushSize || stream_ == nullptr) co_return;
  if (!error_) {
    auto written = co_await stream_->write_all(text);
    if (written) {
      written_ = true;
    } else {
      error_ = written.error();
    }
  }
  text.clear();
}

asio::awaitable<void> process_jsonrpc_payload(std::string_view payload, const FrontEnd& state,
                                              PayloadReply& reply) {
  core::json::ReadError parse_error;
  const std::size_t first = payload.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && payload[first] == '[') {
    auto batch = core::json::split_json_array(payload, kMaxBatchMembers, parse_error);
    if (!batch) {
      append_error(reply.text, kJsonRpcParseError, "parse error: invalid JSON");
      co_return;
    }
    co_await process_batch(*batch, state, reply);
    co_return;
  }
  std::optional<nlohmann::json> value = core::json::parse_json(payload, parse_error);
  if (!value) {
    append_error(reply.text, kJsonRpcParseError, "parse error: invalid JSON");
  } else if (value->is_object()) {
    co_await answer_value(*value, lacks_id(*value), "invalid request: ", state, reply.text);
  } else {
    append_error(reply.text, kJsonRpcParseError, "expected JSON-RPC request object or batch array");
  }
}

asio::awaitable<std::string> process_jsonrpc_payload(std::string_view payload,
                                                     const FrontEnd& state) {
  PayloadReply reply;
  co_await process_jsonrpc_payload(payload, state, reply);
  co_return std::move(reply.text);
}

}  // namespace kelvarn::api
