// Binary-RPC request messages: read as a request's "message" value, served by
// a fresh ledger, and answered. A message that reads is a JSON object whose one
// key names the operation, and its answer is one JSON object under that name.

#include <cstddef>
#include <cstdint>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "api/binrpc/rpc_call.hpp"
#include "core/json/source.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace kelvarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const api::KelvarnApiService svc;
  api::binrpc::RpcCall call;
  core::json::TextSource source(text);
  if (!api::binrpc::read_rpc_request(source, svc, call) || !source.finish()) return 0;

  core::json::ReadError error;
  const auto message = core::json::parse_json(text, error);
  if (!message || !message->is_object() || message->size() != 1 ||
      message->begin().key() != call.name) {
    __builtin_trap();
  }
  asio::io_context loop;
  asio::co_spawn(loop, api::binrpc::serve_kelvarn_rpc(call, api::AuthMode::Permissive),
                 asio::detached);
  loop.run();
  std::string out;
  api::binrpc::append_rpc_response(out, call);
  const auto answer = core::json::parse_json(out, error);
  if (!answer || !answer->is_object() || answer->size() != 1 ||
      answer->begin().key() != call.name) {
    __builtin_trap();
  }
  return 0;
}
