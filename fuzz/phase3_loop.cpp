// A connection after a KLAR handshake with a session key: the first line in
// plain, then plain lines or, after a switching negotiation, encrypted frames
// sealed by the driver (or raw bytes where a line asks for them).

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace kelvarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::serve_phase3(fuzz::as_text(data, size));
  return 0;
}
