#pragma once
// JSON-RPC 2.0 as the service's clients speak it, whatever carries the
// messages (length frames or lines): the request's text, and the one reading
// of a reply. Every error text opens with the caller's label, naming the peer
// and the purpose, and the method.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"

namespace kelvarn::core {

// The request {"id","jsonrpc":"2.0","method","params"}.
nlohmann::json json_rpc_request(std::uint64_t id, std::string_view method, nlohmann::json params);

// Appends the compact JSON text of `value` (object keys sorted) to `text`;
// or says why it cannot be sent: every text the service sends is valid UTF-8,
// and a value built from other bytes would put invalid JSON on the wire.
std::optional<std::string> append_request_text(std::string& text, const nlohmann::json& value);

// A reply's text parsed; InvalidJson "{label} {method} response parse: {}".
Result<nlohmann::json> parse_reply(std::string_view text, std::string_view label,
                                   std::string_view method);

// The "result" member of a parsed reply. An "error" member, whatever its
// value (null included), fails the call first, even beside a result:
// JsonRpcError(code) "{label} {method}: {message}", the code when it is an
// integer within the signed 64-bit range, else -1, the message when it is a
// string, else `no_message`. A reply that is not an object, or has no
// "result", is NoResult "{label} {method}: missing result field". The reply's
// id is not examined.
Result<nlohmann::json*> reply_result(nlohmann::json& reply, std::string_view label,
                                     std::string_view method, std::string_view no_message);

}  // namespace kelvarn::core
