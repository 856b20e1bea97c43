/*
 * Carries HTTP requests over the orchestrator's framed JSON-RPC socket. get, get_with_query and
 * post_json each build an "http.request" params object, and http_request sends it through
 * lattix_call. decode_http_response then turns the returned status and Base64 body into an
 * HttpResponse. Each lattix_call goes through call_framed_peer and draws its id from the
 * transport's atomic counter, so concurrent tasks sharing one transport get distinct ids.
 */
#include "core/transport/lattix_api.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/crypto/base64.hpp"
#include "core/text/ascii.hpp"
#include "core/transport/json_rpc.hpp"

namespace kelvarn::core {

namespace {

constexpr std::string_view kLabel = "LattixAPI";

// A text in double quotes with quotes, backslashes and control characters
// escaped, as the debug form shows it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Percent-encoding of a query name or value: RFC 3986's unreserved bytes stay,
// every other byte becomes "%XX".
void append_encoded(std::string& out, std::string_view text) {
  for (const char c : text) {
    // A space becomes %20 and '&' becomes %26, so the pair ("a b", "x&y") is written as
    // a%20b=x%26y.
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // The cast to unsigned char keeps bytes above 0x7f at two hex digits, so 0xC3 is written as
      // %C3.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
}

asio::awaitable<Result<HttpResponse>> http_request(LattixApiTransport& transport,
                                                   nlohmann::json params) {
  auto result = co_await lattix_call(transport, "http.request", std::move(params));
  // A transport or JSON-RPC error is passed on unchanged; only a successful result is decoded.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return decode_http_response(*result);
}

}  // namespace

LattixApiTransport::LattixApiTransport(std::filesystem::path socket_path,
                                       std::chrono::milliseconds limit)
    : socket_path_(std::move(socket_path)), limit_(limit) {}

asio::awaitable<Result<nlohmann::json>> lattix_call(LattixApiTransport& transport,
                                                    std::string method, nlohmann::json params) {
  // The lambda holds a reference to the transport's counter, so every call shares one sequence. A
  // failed connect leaves the counter unchanged, which the AFailedConnectTakesNoId test checks.
  std::atomic<std::uint64_t>& ids = transport.request_id_;
  auto call = call_framed_peer(
      transport.socket_path_, std::move(method), std::move(params),
      [&ids] { return ids.fetch_add(1); }, kLabel, transport.limit_);
  co_return co_await std::move(call);
}

asio::awaitable<Result<HttpResponse>> LattixApiTransport::get(std::string url) {
  nlohmann::json params = nlohmann::json::object();
  params["method"] = "GET";
  params["url"] = std::move(url);
  co_return co_await http_request(*this, std::move(params));
}

asio::awaitable<Result<HttpResponse>> LattixApiTransport::get_with_query(std::string url,
                                                                         QueryPairs query) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    // The first pair opens the query with '?' and each later pair is joined with '&'. An empty
    // list leaves the URL as given.
    url += i == 0 ? '?' : '&';
    append_encoded(url, query[i].first);
    url += '=';
    append_encoded(url, query[i].second);
  }
  co_return co_await get(std::move(url));
}

asio::awaitable<Result<HttpResponse>> LattixApiTransport::post_json(std::string url,
                                                                    nlohmann::json body) {
  std::string text;
  // A body that cannot be serialized fails here, before any connection is made, so no id is taken
  // and the peer sees nothing.
  if (auto why = append_request_text(text, body)) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::serialization(), fmt::format("POST body serialization failed: {}", *why)));
  }
  nlohmann::json params = nlohmann::json::object();
  // The body travels as a JSON string holding compact JSON text, so its quotes are escaped a
  // second time on the wire, as requests[1] in the tests shows.
  params["body"] = std::move(text);
  params["headers"] = nlohmann::json::object();
  params["headers"]["Content-Type"] = "application/json";
  params["method"] = "POST";
  params["url"] = std::move(url);
  co_return co_await http_request(*this, std::move(params));
}

std::string LattixApiTransport::debug_string() const {
  // The counter's current value is the next id to be handed out. After four successful calls it
  // reads 5.
  return fmt::format("LattixApiTransport {{ socket_path: {}, request_id: {} }}",
                     debug_quoted(socket_path_.native()), request_id_.load());
}

Result<HttpResponse> decode_http_response(const nlohmann::json& result) {
  const auto missing = [] {
    return std::unexpected(
        KelvarnError::ipc(IpcPhase::invalid_json(), "Missing 'status' in HTTP response"));
  };
  // Every shape problem gives the same message, including a result that is not an object, such as
  // null or [200].
  if (!result.is_object()) return missing();
  const auto status = result.find("status");
  if (status == result.end()) return missing();
  std::uint64_t code = 0;
  if (status->is_number_unsigned()) {
    code = status->get<std::uint64_t>();
  } else if (status->is_number_integer() && status->get<std::int64_t>() >= 0) {
    code = static_cast<std::uint64_t>(status->get<std::int64_t>());
  } else {
    return missing();
  }
  HttpResponse response;
  // A status of 70000 reads as 500. 65535 and 0 are kept as they are.
  response.status = code > 0xFFFF ? 500 : static_cast<std::uint16_t>(code);
  // A missing or non-string body leaves the body empty without an error, so "body":7 gives the
  // status with an empty body.
  if (const auto body = result.find("body"); body != result.end() && body->is_string()) {
    auto bytes = crypto::base64_decode(body->get_ref<const std::string&>());
    if (!bytes) {
      return std::unexpected(KelvarnError::ipc(
          IpcPhase::invalid_json(), fmt::format("base64 decode failed: {}", bytes.error())));
    }
    // The decoded bytes are copied into the string as they are, with no text check.
    response.body.assign(bytes->begin(), bytes->end());
  }
  return response;
}

}  // namespace kelvarn::core
