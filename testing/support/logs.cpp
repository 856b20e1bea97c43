/*
 * Counts captured lines by exact level, exact target and message prefix.
 */
#include "testing/support/logs.hpp"

namespace kelvarn::testing {

std::size_t count_lines(const core::LogCapture& logs, core::LogLevel level, std::string_view target,
                        std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) {
    // Testing find(text) == 0 is a prefix test, so an empty text matches every message.
    if (line.level == level && line.target == target && line.message.find(text) == 0) ++n;
  }
  return n;
}

}  // namespace kelvarn::testing
