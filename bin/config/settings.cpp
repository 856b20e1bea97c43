/*
 * Reads environment variables through Env and turns their text into settings values. ProcessEnv
 * asks getenv on each call, while MapEnv looks names up in its own map. env_as_set narrows either
 * one to values that are present and valid UTF-8.
 */
#include "bin/config/settings.hpp"

#include <algorithm>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kelvarn::bin {

std::optional<std::string> ProcessEnv::raw(std::string_view name) const {
  // getenv needs a NUL-terminated name, so the view is copied into a temporary string first.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> MapEnv::raw(std::string_view name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

const Env& process_env() {
  static const ProcessEnv env;
  return env;
}


std::optional<std::string> env_as_set(const Env& env, std::string_view name) {
  auto value = env.raw(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool allocator_delay_configured(const Env& env) {
  return env.raw("MIMALLOC_DECOMMIT_DELAY") || env.raw("MIMALLOC_RESET_DELAY");
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one '+' is dropped, so "++1" reaches the loop and fails on its second '+'.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after every digit, so value peaks at 65535*10+9 = 655359 and a twenty-digit
    // input stops at its sixth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> named_family(const std::optional<std::string>& family_id) {
  if (!family_id || family_id->empty() || *family_id == "default") return std::nullopt;
  return family_id;
}

}  // namespace kelvarn::bin
