#pragma once
// Counting captured log lines.

#include <cstddef>
#include <string_view>

#include "core/log.hpp"

namespace kelvarn::testing {

// The captured lines of `level` from `target` whose message begins with `text`.
std::size_t count_lines(const core::LogCapture& logs, core::LogLevel level, std::string_view target,
                        std::string_view text);

}  // namespace kelvarn::testing
