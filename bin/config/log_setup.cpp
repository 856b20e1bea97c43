/*
 * Turns LOG_FILTER and NO_COLOR into the process's logging configuration. parse_log_filter splits
 * the text on commas, trims each directive and sorts it into a default level or a target entry.
 * resolve_log_filter falls back to info when the variable is absent or any directive fails.
 * apply_log_filter clears every level before setting the new ones, and setup_logging runs both
 * steps, then sends console lines to stdout.
 */
#include "bin/config/log_setup.hpp"

#include <array>

namespace kelvarn::bin {

namespace {

// Trims only the six ASCII blanks; an empty or all-blank text gives an empty view, which the
// caller skips.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  // The length runs from the first to the last non-blank character inclusive: for "  ab " begin is
  // 2 and the last is 3, giving 2 characters.
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

std::optional<core::LogLevel> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, core::LogLevel>, 6> kLevels = {{
      {"trace", core::LogLevel::trace},
      {"debug", core::LogLevel::debug},
      {"info", core::LogLevel::info},
      {"warn", core::LogLevel::warn},
      {"error", core::LogLevel::err},
      {"off", core::LogLevel::off},
  }};
  // The match ignores case, so "DEBUG" matches, and the name "error" maps to LogLevel::err.
  for (const auto& [name, level] : kLevels) {
    if (ascii_iequals(text, name)) return level;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  while (true) {
    const auto comma = text.find(',');
    // When no comma remains, substr(0, npos) takes the rest of the text.
    const std::string_view directive = trim_ascii(text.substr(0, comma));
    // Empty directives, such as those from a trailing comma or ",,", are skipped.
    if (!directive.empty()) {
      // Span and field selectors are not supported.
      if (directive.find_first_of("[]{}") != std::string_view::npos) return std::nullopt;
      const auto eq = directive.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view target = directive.substr(0, eq);
        const auto level = parse_level(directive.substr(eq + 1));
        // "=debug" or an unknown level name fails the whole filter.
        if (target.empty() || !level) return std::nullopt;
        filter.targets.emplace_back(std::string(target), *level);
      } else if (const auto level = parse_level(directive)) {
        filter.default_level = *level;
      } else {
        filter.targets.emplace_back(std::string(directive), core::LogLevel::trace);
      }
    }
    if (comma == std::string_view::npos) break;
    // Drops the directive and its comma, so "a,b" leaves "b" for the next round.
    text.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter resolve_log_filter(const Env& env) {
  if (const auto text = env_as_set(env, "LOG_FILTER")) {
    if (auto filter = parse_log_filter(*text)) return std::move(*filter);
  }
  // A set but empty LOG_FILTER parses and gives off, so this fallback covers only absent or
  // malformed values.
  return LogFilter{core::LogLevel::info, {}};
}

bool resolve_log_colour(const Env& env) {
  const auto no_color = env_as_set(env, "NO_COLOR");
  return !no_color || no_color->empty();
}

void apply_log_filter(const LogFilter& filter) {
  // Resetting first keeps the levels of an earlier filter from surviving into this one.
  core::reset_log_levels();
  core::set_default_level(filter.default_level);
  // Targets are set in directive order, so for a repeated target the last directive is applied
  // last.
  for (const auto& [target, level] : filter.targets) core::set_level_for(target, level);
}

void setup_logging(const Env& env) {
  apply_log_filter(resolve_log_filter(env));
  core::log_console_to_stdout(resolve_log_colour(env));
}

}  // namespace kelvarn::bin
