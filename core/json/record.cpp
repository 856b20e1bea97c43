#include "core/json/record.hpp"

#include <fmt/format.h>

namespace kelvarn::core::json {

std::string Shape::expecting() const {
  if (enumeration.empty()) return fmt::format("struct {}", record);
  return fmt::format("struct variant {}::{}", enumeration, record);
}

std::string Shape::with_length(std::size_t fields) const {
  return fmt::format("{} with {} element{}", expecting(), fields, fields == 1 ? "" : "s");
}

}  // namespace kelvarn::core::json
