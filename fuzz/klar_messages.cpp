// The KLAR handshake messages read from JSON text. The input's first byte,
// modulo six, picks the reader; the rest is the text. A text a reader accepts
// is valid JSON; a message that has a writer reads again, equal, from its own
// rendering.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/source.hpp"
#include "core/klar/messages.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace kelvarn;
using namespace kelvarn::core::klar;

namespace {

void accepted_json(std::string_view text) {
  core::json::ReadError error;
  if (!core::json::parse_json(text, error)) __builtin_trap();
}

void read(std::size_t selector, std::string_view text) {
  switch (selector) {
    case 0:
      if (parse_client_hello(text)) accepted_json(text);
      return;
    case 1:
      if (parse_ndjson_client_hello(text)) accepted_json(text);
      return;
    case 2:
      if (const auto m = parse_server_hello(text)) {
        accepted_json(text);
        const auto again = parse_server_hello(server_hello_to_json(
            {m->version, m->server_ephemeral_pub, m->challenge, m->session_id}));
        if (!again || again->version != m->version ||
            again->server_ephemeral_pub != m->server_ephemeral_pub ||
            again->challenge != m->challenge || again->session_id != m->session_id) {
          __builtin_trap();
        }
      }
      return;
    case 3:
      if (parse_challenge_response(text)) accepted_json(text);
      return;
    case 4:
      if (const auto m = parse_handshake_complete(text)) {
        accepted_json(text);
        const auto again = parse_handshake_complete(klar_complete_to_json(*m));
        if (!again || again->cipher != m->cipher || again->session_id != m->session_id) {
          __builtin_trap();
        }
      }
      return;
    default:
      if (const auto m = parse_handshake_error(text)) {
        accepted_json(text);
        const auto again = parse_handshake_error(klar_error_to_json(*m));
        if (!again || again->error != m->error || again->reason != m->reason) __builtin_trap();
      }
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  read(data[0] % 6, fuzz::as_text(data + 1, size - 1));
  return 0;
}
