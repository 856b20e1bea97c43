#pragma once
// The one place where tests and their support read the process environment:
// what the harness hands them, such as the checkout's path
// (KELVARN_SOURCE_DIR) and the sanitizers' options. The service itself reads
// its environment in bin/config only; scripts/lint holds both to that.

#include <cstdlib>
#include <optional>
#include <string>

namespace kelvarn::testing {

// The variable's value when it is present (an empty value included).
inline std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace kelvarn::testing
