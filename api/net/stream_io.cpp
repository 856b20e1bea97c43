#include "api/net/stream_io.hpp"

#include "core/json/source.hpp"

namespace kelvarn::api {

// Texts shorter than this parse to values that take less than a
// connection's free bytes: they are not looked at.
constexpr std::size_t kEstimatedFrom = core::kFreeMessageBytes / 32;

std::size_t parsed_estimate(std::string_view text) {
  return text.size() < kEstimatedFrom ? 0 : core::json::parsed_size_estimate(text);
}

}  // namespace kelvarn::api
