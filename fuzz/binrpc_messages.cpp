// Binary-RPC client payloads read as the service reads a frame's payload. A
// payload that reads is valid JSON, and a request in it has its operation
// bound.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "api/binrpc/envelope.hpp"
#include "core/json/source.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace kelvarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const api::KelvarnApiService svc;
  const std::string_view payload = fuzz::as_text(data, size);
  auto message = api::binrpc::read_client_message(payload, std::chrono::steady_clock::now(), svc);
  if (!message) return 0;
  core::json::ReadError error;
  if (!core::json::parse_json(payload, error)) __builtin_trap();
  if (const auto* request = std::get_if<api::binrpc::RpcRequest>(&*message)) {
    if (request->call.row == nullptr || !request->call.op) __builtin_trap();
  }
  return 0;
}
