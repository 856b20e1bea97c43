// Reply lines of the gossip peer, as the gossip client takes them apart. A
// refusal must be an Ipc error of the parse, error or missing-result phase
// whose text opens with the client's label; an acceptance must be a JSON
// object holding "result" and no "error".

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/gossip/gossip_client.hpp"
#include "core/json/source.hpp"
#include "core/net/stream_io.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace kelvarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  const auto outcome = core::gossip::interpret_inject_reply(line);
  if (!outcome) {
    const auto* ipc = outcome.error().as_ipc();
    if (ipc == nullptr || !ipc->message.starts_with(core::gossip::kLabel)) __builtin_trap();
    using Phase = core::IpcPhase::Kind;
    const Phase phase = ipc->phase.kind();
    if (phase != Phase::InvalidJson && phase != Phase::JsonRpcError && phase != Phase::NoResult) {
      __builtin_trap();
    }
    return 0;
  }
  core::json::ReadError error;
  const auto reply = core::json::parse_json(core::trim_white_space(line), error);
  if (!reply || !reply->is_object() || !reply->contains("result") || reply->contains("error")) {
    __builtin_trap();
  }
  return 0;
}
