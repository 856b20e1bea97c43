#pragma once
// The identity document ("identity.get"), built once and shared read-only.

#include "core/json/nlohmann.hpp"

namespace kelvarn::core {

// Seven string members: vantid, version, domain, capability_domain, license,
// orvale_grade, edition. Built by the first call; callers copy it.
const nlohmann::json& identity_document();

// A new copy of the document.
nlohmann::json build_identity_document();

}  // namespace kelvarn::core
