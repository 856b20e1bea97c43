// The JSON text reader: the text source reading any value, and parse_json.
// Both read the same language, so they must agree; a value read must survive
// being written and read again.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json/source.hpp"
#include "core/json/writer.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace kelvarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  core::json::TextSource source(text);
  nlohmann::json from_source;
  const bool source_ok = core::json::read_any(source, from_source) && source.finish();

  core::json::ReadError error;
  const auto parsed = core::json::parse_json(text, error);
  if (source_ok != parsed.has_value()) __builtin_trap();
  if (!parsed) return 0;
  if (from_source != *parsed) __builtin_trap();

  const auto again = core::json::parse_json(core::json::dump(*parsed), error);
  if (!again || *again != *parsed) __builtin_trap();
  return 0;
}
