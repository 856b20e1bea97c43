// Encrypted Phase-3 frames read from the input as the bytes a client sent,
// each opened with a fixed key until a read or an opening fails. Each body is
// also sealed as a plaintext, and must open to itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/klar/frame.hpp"
#include "core/klar/session_keys.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/memory_stream.hpp"

using namespace kelvarn;
using namespace kelvarn::core::klar;

namespace {

// The corpus frames are sealed with this key: the bytes 0, 1, ..., 31.
constexpr SessionKey kKey = [] {
  SessionKey key{};
  for (std::size_t k = 0; k < key.size(); ++k) key[k] = static_cast<std::uint8_t>(k);
  return key;
}();

asio::awaitable<bool> open_all(std::string_view input) {
  fuzz::MemoryStream stream(input);
  core::BufferedReader reader(stream);
  for (;;) {
    auto body = co_await read_frame(reader);
    if (!body) co_return true;

    const auto sealed = seal_phase3_frame(kKey, *body);
    if (!sealed || sealed->size() != body->size() + kMinPhase3Frame) __builtin_trap();
    const auto round = open_phase3_frame(kKey, *sealed);
    if (!round || *round != *body) __builtin_trap();

    const auto opened = open_phase3_frame(kKey, *body);
    if (!opened) {
      if (opened.error().as_ipc() == nullptr) __builtin_trap();
      co_return true;
    }
    if (opened->size() + kMinPhase3Frame != body->size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::run_to_completion(open_all(fuzz::as_text(data, size)));
  return 0;
}
