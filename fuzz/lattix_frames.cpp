// Replies of the orchestrator's LattixAPI: one length-framed reply read from
// the input (arriving in chunks of varying size), taken apart as a JSON-RPC
// reply, and its result decoded as a tunnelled HTTP response. A payload
// handed on is never longer than the reply bound.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transport/framed_client.hpp"
#include "core/transport/lattix_api.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/memory_stream.hpp"

using namespace kelvarn;

namespace {

asio::awaitable<core::Result<std::string>> read_frame(std::string_view input) {
  fuzz::MemoryStream stream(input);
  core::BufferedReader reader(stream);
  co_return co_await core::read_reply_frame(reader, "LattixAPI");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payload = fuzz::run_to_completion(read_frame(fuzz::as_text(data, size)));
  if (!payload) return 0;
  if (payload->size() > core::kMaxReplyFrame) __builtin_trap();
  const auto result = core::interpret_framed_reply(*payload, "LattixAPI", "http.request");
  if (!result) return 0;
  (void)core::decode_http_response(*result);
  return 0;
}
