#include "api/jsonrpc/payload.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/jsonrpc/dispatch.hpp"
#include "api/jsonrpc/error_codes.hpp"
#include "api/net/stream_io.hpp"
#include "core/json/source.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/yield_to_loop.hpp"

namespace kelvarn::api {
namespace {

void append_error(std::string& out, std::int32_t code, std::string message,
                  nlohmann::json id = nullptr) {
  append_jsonrpc_response(
      out, JsonRpcResponse::failure({code, std::move(message), std::nullopt}, std::move(id)));
}

// A batch member that is not run because the batch's answer is full.
void append_not_run(std::string& out, nlohmann::json id) {
  append_error(
      out, kJsonRpcServerError,
      fmt::format("batch answer exceeds the limit of {} bytes; not run", kMaxGatheredAnswer),
      std::move(id));
}

// An answer of `n` bytes replaced because it would not fit its frame.
void append_too_long_for_frame(std::string& out, std::size_t n, std::size_t frame_limit,
                               nlohmann::json id) {
  append_error(
      out, kJsonRpcServerError,
      fmt::format("answer of {} bytes exceeds the limit of {} for one frame", n, frame_limit),
      std::move(id));
}

// The id an error object carries for a request value: its "id" when that is
// one a request may have (a string or a number), null otherwise.
nlohmann::json id_of(const nlohmann::json& value) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find("id");
  if (it == value.end() || !(it->is_string() || it->is_number())) return nullptr;
  return *it;
}

// The room that a member's error object takes in a batch answer, its
// separator included: the longer of the two (not run, or too long for the
// frame, whose count of bytes takes up to 20 digits).
std::size_t error_room(const nlohmann::json& id) {
  std::string text;
  append_not_run(text, id);
  return text.size() + 1 + 20;
}

// No "id" member, or a null one.
bool lacks_id(const nlohmann::json& object) {
  const auto it = object.find("id");
  return it == object.end() || it->is_null();
}

// Puts what `request` took from `value` back, so that the value is freed
// whole where it was built.
void give_back(nlohmann::json& value, JsonRpcRequest& request) {
  if (!value.is_object()) return;
  if (!request.params.is_null()) value["params"] = std::move(request.params);
  if (!request.id.is_null()) value["id"] = std::move(request.id);
}

// Answers one request value into `out`: the length of its answer. A request
// that cannot be read is answered with -32600 and `invalid_prefix` before
// the reader's message. A result longer than `result_limit` is counted, not
// kept (see answer_jsonrpc_request). With `keep_whole`, what the request
// takes from the value goes back into it, for the caller to free. `pass` is
// what the budget's gate gave the request.
asio::awaitable<std::size_t> answer_value(nlohmann::json& value, bool notification,
                                          std::string_view invalid_prefix, const FrontEnd& state,
                                          std::string& out, std::size_t result_limit,
                                          bool keep_whole, core::MemoryBudget::StartPass* pass) {
  const std::size_t mark = out.size();
  auto request = jsonrpc_request_from_value(value);
  if (!request) {
    if (!notification) {
      append_error(out, kJsonRpcInvalidRequest,
                   fmt::format("{}{}", invalid_prefix, request.error()));
    }
    co_return out.size() - mark;
  }
  std::size_t length = 0;
  if (request->jsonrpc != "2.0") {
    if (!notification) {
      JsonRpcResponse response = JsonRpcResponse::invalid_version(std::move(request->id));
      append_jsonrpc_response(out, response);
      request->id = std::move(response.id);
    }
    length = out.size() - mark;
  } else {
    length =
        co_await answer_jsonrpc_request(state, *request, notification, out, result_limit, pass);
  }
  if (keep_whole) give_back(value, *request);
  co_return length;
}

// Whether `bytes` of gathered answer, with `room` kept for what follows,
// fit the reply's frame.
bool fits_frame(const PayloadReply& reply, std::size_t bytes, std::size_t room = 0) {
  return reply.frame_limit == 0 || bytes + room + reply.frame_overhead <= reply.frame_limit;
}

// The most of a result worth keeping in an answer gathered into a frame:
// one longer cannot fit, and is only counted while it is written.
std::size_t result_limit(const PayloadReply& reply) {
  return reply.frame_limit == 0 ? core::json::kNoTextLimit : reply.frame_limit;
}

// Values that take more than this are built and freed off the loop: 16 MiB
// of empty objects take a loop over a second to parse and half a second to
// free, and its other connections would wait as long.
constexpr std::size_t kParsedOffLoop = std::size_t{32} << 20;

// The thread that builds and frees the values of a text whose values take
// about `parsed` bytes: the service's value thread for very large ones, when
// it has one; none: the loop.
asio::thread_pool* value_thread_for(std::size_t parsed, const FrontEnd& state) {
  return parsed < kParsedOffLoop ? nullptr : state.service.value_thread();
}

// Parses `text` into `value` on `thread`, or here without one: false when
// the service began to stop before its turn came, the value not built (the
// message is then not answered, as at the budget's gate). Callers on the
// path of every request parse here themselves: no coroutine for that.
asio::awaitable<bool> parse_into(std::optional<nlohmann::json>& value, std::string_view text,
                                 core::json::ReadError& error, asio::thread_pool* thread,
                                 const KelvarnApiService& service) {
  if (thread == nullptr) {
    value = core::json::parse_json(text, error);
    co_return true;
  }
  bool built = false;
  std::move_only_function<void()> parse = [&value, text, &error, &built, service] {
    if (service.stopping()) return;
    value = core::json::parse_json(text, error);
    built = true;
  };
  co_await core::run_to_end_on_pool(*thread, std::move(parse));
  co_return built;
}

// Frees `value` on `thread`; its memory counts until it has gone. Once the
// service stops it is freed here, not behind the thread's other work.
asio::awaitable<void> free_on(std::optional<nlohmann::json>& value, asio::thread_pool& thread,
                              const KelvarnApiService& service) {
  if (service.stopping()) {
    value.reset();
    co_return;
  }
  std::move_only_function<void()> free = [&value] { value.reset(); };
  co_await core::run_to_end_on_pool(thread, std::move(free));
}

// Members are read one at a time from the batch's text, each finished before
// the next starts, so the batch is never held as one value and its answers
// go out as they come. Each member waits at the budget's gate before it runs.
// A batch whose answers can no longer be written, or whose connection has
// been evicted, stops there.
asio::awaitable<void> process_batch(const core::json::ArrayMembers& batch, const FrontEnd& state,
                                    PayloadReply& reply) {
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
  const std::size_t members = batch.members.size();
  // One member's values are held at a time: the largest is counted.
  std::vector<std::size_t> parsed(members, 0);
  for (std::size_t k = 0; k < members; ++k) parsed[k] = parsed_estimate(batch.members[k]);
  const std::size_t largest = members == 0 ? 0 : *std::max_element(parsed.begin(), parsed.end());
  if (largest > 0 && !co_await reply.hold_parsed(largest)) co_return;
  reply.input_serves_batch();
  bool opened = false;
  bool full = false;  // gathered answers are full: the members left are not run
  // An answer that must fit a frame keeps room, after each member, for the
  // error objects of all the members after it.
  std::vector<std::size_t> room_after(members, 0);
  if (reply.gathers() && reply.frame_limit > 0) {
    for (std::size_t k = members; k-- > 1;) {
      core::json::ReadError ignored;
      asio::thread_pool* thread = value_thread_for(parsed[k], state);
      std::optional<nlohmann::json> member;
      if (!co_await parse_into(member, batch.members[k], ignored, thread, state.service)) co_return;
      room_after[k - 1] = room_after[k] + (member ? error_room(id_of(*member)) : 0);
      if (thread != nullptr) co_await free_on(member, *thread, state.service);
    }
  }
  for (std::size_t k = 0; k < members; ++k) {
    if (k > 0) {
      co_await reply.flush_if_full();
      // The client is gone: what has run stays done, the rest is not run.
      if (reply.write_error()) break;
      co_await core::yield_to_loop();
    }
    core::json::ReadError ignored;
    // The whole batch was checked already: each member parses.
    asio::thread_pool* thread = value_thread_for(parsed[k], state);
    std::optional<nlohmann::json> member;
    if (thread != nullptr) {
      if (!co_await parse_into(member, batch.members[k], ignored, thread, state.service)) break;
    } else {
      member = core::json::parse_json(batch.members[k], ignored);
    }
    if (!member) continue;
    const bool notification = !member->is_object() || lacks_id(*member);
    if (!full) {
      const core::MemoryBudget::Starting starting = reply.starting(*member);
      if (reply.must_wait(starting) && !co_await reply.start(starting)) {
        if (thread != nullptr) co_await free_on(member, *thread, state.service);
        break;
      }
    }
    std::string& out = reply.text;
    const std::size_t mark = out.size();
    out += opened ? ',' : '[';
    if (full) {
      if (!notification) append_not_run(out, id_of(*member));
    } else if (reply.gathers()) {
      nlohmann::json id = reply.frame_limit > 0 ? id_of(*member) : nlohmann::json();
      const std::size_t length =
          co_await answer_value(*member, notification, "invalid request in batch: ", state, out,
                                result_limit(reply), thread != nullptr, reply.pass());
      // The closing bracket and the members left must fit after it.
      if (!fits_frame(reply, mark + 1 + length + 1, room_after[k])) {
        const std::size_t whole = mark + 1 + length + 1 + room_after[k];
        out.resize(mark + 1);
        append_too_long_for_frame(out, whole, reply.frame_limit, std::move(id));
        full = true;
      } else if (out.size() >= kMaxGatheredAnswer) {
        full = true;
      }
    } else {
      co_await answer_value(*member, notification, "invalid request in batch: ", state, out,
                            core::json::kNoTextLimit, thread != nullptr, reply.pass());
    }
    if (out.size() == mark + 1) {
      out.resize(mark);  // a notification: nothing to separate
    } else {
      opened = true;
    }
    reply.answer_made();
    if (thread != nullptr) co_await free_on(member, *thread, state.service);
  }
  if (opened) reply.text += ']';
  reply.count();
}

}  // namespace

void MessageInput::answered() {
  if (memory.size() == 0) return;
  if (text != nullptr) std::string().swap(*text);
  memory.answered();
}

asio::awaitable<bool> PayloadReply::hold_parsed(std::size_t parsed) {
  if (connection_ == nullptr || input_ == nullptr) co_return true;
  const std::size_t text_size = input_->text != nullptr ? input_->text->size() : 0;
  co_return co_await input_->memory.hold_parsed(*connection_, text_size, parsed);
}

core::MemoryBudget::Starting PayloadReply::starting(const nlohmann::json& request) const {
  using enum core::MemoryBudget::Starting;
  if (connection_ == nullptr) return SmallAnswer;  // nothing is gated
  if (gathers() && !text.empty()) return GatheredBatch;
  return answers_small(request) ? SmallAnswer : LargeAnswer;
}

asio::awaitable<bool> PayloadReply::start(core::MemoryBudget::Starting starting) {
  // A wait that the service's stop would have ended, had it begun.
  if (connection_->evicted() || connection_->reading_stopped()) co_return false;
  try {
    pass_ = co_await core::MemoryBudget::may_start(connection_->budget(), starting,
                                                   connection_->memory_wait_slot());
  } catch (const asio::system_error&) {
    co_return false;
  }
  co_return !connection_->evicted();
}

void PayloadReply::input_serves_batch() {
  if (gathers() || connection_ == nullptr || input_ == nullptr || !connection_->answers()) return;
  connection_->answers()->holds_input(input_->memory.size());
  holds_input_ = true;
}

void PayloadReply::input_answered() {
  pass_.release();
  if (holds_input_) {
    connection_->answers()->holds_input(0);
    holds_input_ = false;
  }
  if (input_ != nullptr) input_->answered();
}

asio::awaitable<void> PayloadReply::flush_if_full() {
  if (text.size() < kReplyFlushSize || connection_ == nullptr || gathers()) co_return;
  if (!error_) {
    count();
    auto written = co_await connection_->write_all(text);
    if (written) {
      written_ = true;
    } else {
      error_ = written.error();
    }
  }
  this->written();
}

void PayloadReply::written() {
  if (text.capacity() > kReplyFlushSize * 2) {
    std::string().swap(text);
  } else {
    text.clear();
  }
  memory_.release();
}

namespace {

// The message's answers are made (or none will be): counted, and its input
// given back.
void finish(PayloadReply& reply) {
  reply.count();
  reply.input_answered();
}

}  // namespace

// One coroutine for the whole message: a single request takes no frame of
// its own beyond this one.
asio::awaitable<void> process_jsonrpc_payload(std::string_view payload, const FrontEnd& state,
                                              PayloadReply& reply) {
  core::json::ReadError parse_error;
  const std::size_t first = payload.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && payload[first] == '[') {
    auto batch = core::json::split_json_array(payload, kMaxBatchMembers, parse_error);
    if (!batch) {
      append_error(reply.text, kJsonRpcParseError, "parse error: invalid JSON");
      finish(reply);
      co_return;
    }
    co_await process_batch(*batch, state, reply);
  } else {
    // A short message is not looked at, nor waits: no coroutine for it.
    const std::size_t parsed = parsed_estimate(payload);
    if (parsed > 0 && !co_await reply.hold_parsed(parsed)) {
      finish(reply);
      co_return;
    }
    asio::thread_pool* thread = value_thread_for(parsed, state);
    std::optional<nlohmann::json> value;
    if (thread != nullptr) {
      if (!co_await parse_into(value, payload, parse_error, thread, state.service)) {
        finish(reply);
        co_return;
      }
    } else {
      value = core::json::parse_json(payload, parse_error);
    }
    if (!value) {
      append_error(reply.text, kJsonRpcParseError, "parse error: invalid JSON");
    } else if (value->is_object()) {
      const core::MemoryBudget::Starting starting = reply.starting(*value);
      if (reply.must_wait(starting) && !co_await reply.start(starting)) {
        if (thread != nullptr) co_await free_on(value, *thread, state.service);
        finish(reply);
        co_return;
      }
      nlohmann::json id = reply.frame_limit > 0 ? id_of(*value) : nlohmann::json();
      const std::size_t n =
          co_await answer_value(*value, lacks_id(*value), "invalid request: ", state, reply.text,
                                result_limit(reply), thread != nullptr, reply.pass());
      if (!fits_frame(reply, n)) {
        reply.written();
        append_too_long_for_frame(reply.text, n, reply.frame_limit, std::move(id));
      }
    } else {
      append_error(reply.text, kJsonRpcParseError,
                   "expected JSON-RPC request object or batch array");
    }
    reply.answer_made();
    if (thread != nullptr) co_await free_on(value, *thread, state.service);
  }
  // A batch whose not-run members carry very long ids may still not fit.
  if (!fits_frame(reply, reply.text.size())) {
    const std::size_t n = reply.text.size();
    reply.written();
    append_too_long_for_frame(reply.text, n, reply.frame_limit, nullptr);
    reply.count();
  }
  finish(reply);
}

asio::awaitable<std::string> process_jsonrpc_payload(std::string_view payload,
                                                     const FrontEnd& state) {
  PayloadReply reply;
  co_await process_jsonrpc_payload(payload, state, reply);
  co_return std::move(reply.text);
}

}  // namespace kelvarn::api
