#include "core/types/anchor.hpp"

namespace kelvarn::core {

void serialize_anchor_target(json::TextWriter& w, const AnchorTarget& t) {
  w.key("anchor_target");
  json::write_enum(w, t);
}

nlohmann::json ser_anchor_target(const AnchorTarget& t) {
  return json::write_json_value(t);
}

}  // namespace kelvarn::core
