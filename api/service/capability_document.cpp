/*
 * Collects each operation row's declared cost and dependencies and hands them to the core document
 * builder, caching the result for the life of the process.
 */
#include "api/service/capability_document.hpp"

#include <vector>

#include "api/service/operation.hpp"
#include "core/descriptors/capability_document.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::api {

nlohmann::json build_capabilities_document() {
  std::vector<core::MethodEstimate> methods;
  for (std::span<const OperationRow> rows : operation_families()) {
    for (const OperationRow& row : rows) {
      // Rows declaring neither are left out; a row with only dependencies still goes in.
      if (row.cost || !row.depends_on.empty()) {
        methods.push_back(core::MethodEstimate{row.method, row.cost, row.depends_on});
      }
    }
  }
  return core::build_capabilities_document(methods);
}

const nlohmann::json& capabilities_document() {
  static const nlohmann::json doc = build_capabilities_document();
  return doc;
}

std::string print_capabilities_json() {
  return core::json::dump_indented(capabilities_document());
}

}  // namespace kelvarn::api
