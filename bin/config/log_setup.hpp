#pragma once
// Logging set-up of the service: the LOG_FILTER directives and NO_COLOR.
//
// LOG_FILTER is a comma-separated list of directives:
//   LEVEL          the level of every target that no target directive names
//   TARGET=LEVEL   the level of TARGET and of the targets below it
//                  ("a::b" covers "a::b::c"; the longest match wins)
//   TARGET         the same as TARGET=trace
// with LEVEL one of trace, debug, info, warn, error, off (any case). Without
// a LEVEL directive, targets that no directive names are off; an empty filter
// therefore logs nothing. Any malformed directive makes the whole filter
// unusable, and "info" is used instead.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin/config/settings.hpp"
#include "core/log.hpp"

namespace kelvarn::bin {

struct LogFilter {
  core::LogLevel default_level = core::LogLevel::off;
  std::vector<std::pair<std::string, core::LogLevel>> targets;  // in directive order

  friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

// Nothing when a directive is malformed.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// LOG_FILTER when it is set and parses, else "info".
LogFilter resolve_log_filter(const Env& env);

// Colour stays on unless NO_COLOR holds a non-empty value.
bool resolve_log_colour(const Env& env);

// Replaces every level of the process's logging with the filter's.
void apply_log_filter(const LogFilter& filter);

// The service's logging set-up: the filter, and console lines on stdout with
// or without colour.
void setup_logging(const Env& env);

}  // namespace kelvarn::bin
