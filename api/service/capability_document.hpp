#pragma once
// The capability document ("capabilities.list" and the `capabilities`
// subcommand), with the costs and dependencies that the operation table's
// rows declare.

#include <string>

#include "core/json/nlohmann.hpp"

namespace kelvarn::api {

// The document, built by the first call (concurrent first callers wait for
// it); callers that answer with it copy it.
const nlohmann::json& capabilities_document();

// A new copy of the document.
nlohmann::json build_capabilities_document();

// The document indented by two spaces, without a trailing line feed (the
// subcommand adds one).
std::string print_capabilities_json();

}  // namespace kelvarn::api
