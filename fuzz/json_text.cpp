// The JSON text reader: the text source reading any value, parse_json, the
// batch splitter and the estimate of a parsed value's memory. The readers
// read the same language, so they must agree: an array splits exactly when
// it parses, into members that parse alone to its elements; a value read
// must survive being written and read again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/nlohmann.hpp"
#include "core/json/source.hpp"
#include "core/json/writer.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace kelvarn;

namespace {

std::size_t count_values(const nlohmann::json& v) {
  std::size_t n = 1;
  if (v.is_structured()) {
    for (const auto& member : v) n += count_values(member);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  core::json::TextSource source(text);
  nlohmann::json from_source;
  const bool source_ok = core::json::read_any(source, from_source) && source.finish();

  core::json::ReadError error;
  const auto parsed = core::json::parse_json(text, error);
  if (source_ok != parsed.has_value()) __builtin_trap();

  // The memory estimate reads any text, and counts at least each value's
  // own 16 bytes.
  const std::size_t estimate = core::json::parsed_size_estimate(text);
  if (parsed && estimate < 16 * count_values(*parsed)) __builtin_trap();

  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    const auto split = core::json::split_json_array(text, SIZE_MAX, error);
    if (split.has_value() != parsed.has_value()) __builtin_trap();
    if (split) {
      if (split->count != parsed->size() || split->members.size() != split->count) __builtin_trap();
      for (std::size_t k = 0; k < split->count; ++k) {
        const auto member = core::json::parse_json(split->members[k], error);
        if (!member || *member != (*parsed)[k]) __builtin_trap();
      }
    }
  }

  if (!parsed) return 0;
  if (from_source != *parsed) __builtin_trap();

  const auto again = core::json::parse_json(core::json::dump(*parsed), error);
  if (!again || *again != *parsed) __builtin_trap();
  return 0;
}
