// The HTTP/1.1 exchange of a JSON-RPC connection, fed the input as the bytes
// a client sent (its first line is the request line, whatever it holds).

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
  (void)fuzz::serve_connection(fuzz::as_text(data, size), fuzz::Exchange::Http);
  return 0;
}
