// JSON-RPC payload processing (single requests, batches, notifications,
// method aliases) against a real ledger service. An input that starts with a
// space runs under the enforced authentication mode, any other under the
// permissive one.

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
  (void)fuzz::process_payload(fuzz::as_text(data, size), size > 0 && data[0] == ' ');
  return 0;
}
