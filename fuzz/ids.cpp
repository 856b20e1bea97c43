// The readers of identifiers from outside: UUID text forms, 32-byte hashes
// (hex text, the hash form, the plain array form) and the transport endpoint
// read from TRANSPORT_ENDPOINT. What is read must read again from its own
// rendering.

#include <cstddef>
#include <cstdint>

#include "core/json/codecs.hpp"
#include "core/transport/transport_endpoint.hpp"
#include "core/values/hash.hpp"
#include "core/values/uuid.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace kelvarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (const auto uuid = core::Uuid::parse(text)) {
    const auto again = core::Uuid::parse(uuid->to_string());
    if (!again || *again != *uuid) __builtin_trap();
  }

  if (const auto hash = core::parse_hash_hex(text)) {
    const auto again = core::parse_hash_hex(core::hash_hex_full(*hash));
    if (!again || *again != *hash) __builtin_trap();
  }
  const auto hash_form = core::json::read_json_text<core::Hash32>(text, core::json::hash_form);
  const auto plain = core::json::read_json_text<core::Hash32>(text, core::json::plain_hash);
  // Every plain array is also the hash form.
  if (plain && (!hash_form || *hash_form != *plain)) __builtin_trap();

  if (const auto endpoint = core::read_transport_endpoint(text)) (void)endpoint->to_string();
  return 0;
}
