// The routing of a Unix-socket connection (signal preamble, first byte, first
// line), then what a routed connection is served without a KLAR provider or
// a binary-RPC channel: the "PROTOCOLS:" negotiation or newline-delimited
// JSON-RPC.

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
  (void)fuzz::serve_connection(fuzz::as_text(data, size), fuzz::Exchange::UnixSocket);
  return 0;
}
