// Replies of the family's providers: one reply line taken apart (error before
// result), then the result record read from what it yields. The input's first
// byte, modulo 4, picks the record (session create, session verify,
// negotiate, signature); the rest is the reply line. A result handed on must
// be JSON text on its own.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/source.hpp"
#include "core/klar/provider_client.hpp"
#include "core/klar/signing.hpp"
#include "core/transport/line_client.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace kelvarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view line = fuzz::as_text(data + 1, size - 1);
  const auto result = core::interpret_line_reply(line, "KLAR provider", "m");
  if (!result) return 0;
  core::json::ReadError error;
  if (!core::json::parse_json(*result, error)) __builtin_trap();
  switch (data[0] % 4) {
    case 0:
      (void)core::klar::read_session_create_result(*result);
      break;
    case 1:
      (void)core::klar::read_session_verify_result(*result);
      break;
    case 2:
      (void)core::klar::read_negotiate_result(*result);
      break;
    default:
      (void)core::klar::read_sign_response(*result);
      break;
  }
  return 0;
}
