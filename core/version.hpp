#pragma once

#include <string_view>

namespace kelvarn::core {

// The service's version, as every document and answer states it.
inline constexpr std::string_view kServiceVersion = "0.9.16";

}  // namespace kelvarn::core
