// Binary-RPC frames read from the input as the bytes a client sent. Every frame
// read, encoded again, must give back the input's bytes: all of them when the
// input ended cleanly, a strict prefix when reading failed.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace kelvarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const fuzz::FramesRead read = fuzz::read_frames(input);
  if (!input.starts_with(read.reencoded)) __builtin_trap();
  if (read.clean != (read.reencoded.size() == input.size())) __builtin_trap();
  return 0;
}
