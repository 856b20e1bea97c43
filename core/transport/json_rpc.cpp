/*
 * Builds JSON-RPC 2.0 requests and reads their replies, whatever carries them. json_rpc_request
 * makes the request object, and append_request_text turns it into wire text after a UTF-8 check.
 * parse_reply parses a reply's text, and reply_result returns its "result" member or turns its
 * "error" member into an Ipc error. Callers chain these steps in that order: build, append and
 * send, then parse and extract.
 */
#include "core/transport/json_rpc.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/json/source.hpp"
#include "core/json/writer.hpp"
#include "core/text/utf8.hpp"

namespace kelvarn::core {

namespace {

// The code of a JSON-RPC error value: an integer within the signed 64-bit
// range, else -1.
std::int64_t error_code_of(const nlohmann::json& error) {
  if (!error.is_object()) return -1;
  const auto it = error.find("code");
  if (it == error.end()) return -1;
  // Unsigned codes are compared with the int64 maximum before conversion, so a code of
  // 9223372036854775808 (2^63) yields -1 rather than a negative number.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(v)
               : -1;
  }
  // Negative integers such as -32601 reach this line; floats, strings, booleans and null fall
  // through to -1.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return -1;
}

}  // namespace

nlohmann::json json_rpc_request(std::uint64_t id, std::string_view method, nlohmann::json params) {
  nlohmann::json request = nlohmann::json::object();
  // The order of assignment does not matter: the written text sorts object keys, as the requests
  // expected in the tests show.
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = std::move(params);
  return request;
}

std::optional<std::string> append_request_text(std::string& text, const nlohmann::json& value) {
  json::append_json_text(text, value);
  // The check covers all of `text`, including anything it held before the append, and on failure
  // the appended text stays in `text`.
  if (!is_valid_utf8(text)) return "a string is not valid UTF-8";
  return std::nullopt;
}

Result<nlohmann::json> parse_reply(std::string_view text, std::string_view label,
                                   std::string_view method) {
  json::ReadError parse_error;
  std::optional<nlohmann::json> reply = json::parse_json(text, parse_error);
  if (!reply) {
    return std::unexpected(KelvarnError::ipc(
        IpcPhase::invalid_json(),
        fmt::format("{} {} response parse: {}", label, method, parse_error.message)));
  }
  // The parsed value is moved out of the optional rather than copied.
  return std::move(*reply);
}

Result<nlohmann::json*> reply_result(nlohmann::json& reply, std::string_view label,
                                     std::string_view method, std::string_view no_message) {
  if (reply.is_object()) {
    if (const auto error = reply.find("error"); error != reply.end()) {
      // `no_message` stands whenever "error" is null, a number, a string, or an object without a
      // string "message".
      std::string_view message = no_message;
      if (error->is_object()) {
        const auto m = error->find("message");
        if (m != error->end() && m->is_string()) message = m->get_ref<const std::string&>();
      }
      return std::unexpected(KelvarnError::ipc(IpcPhase::json_rpc_error(error_code_of(*error)),
                                               fmt::format("{} {}: {}", label, method, message)));
    }
    // This points into `reply`, so the caller must keep the reply alive while it uses the result.
    if (const auto result = reply.find("result"); result != reply.end()) return &*result;
  }
  return std::unexpected(KelvarnError::ipc(
      IpcPhase::no_result(), fmt::format("{} {}: missing result field", label, method)));
}

}  // namespace kelvarn::core
