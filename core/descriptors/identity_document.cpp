#include "core/descriptors/identity_document.hpp"

#include "core/version.hpp"

namespace kelvarn::core {

nlohmann::json build_identity_document() {
  nlohmann::json doc = nlohmann::json::object();
  doc["vantid"] = "kelvarn";
  doc["version"] = kServiceVersion;
  doc["domain"] = "permanence";
  doc["capability_domain"] = "ledger";
  doc["license"] = "AGPL-3.0-or-later";
  doc["orvale_grade"] = "A+";
  // The language edition the service is built with, as text.
  doc["edition"] = "2023";
  return doc;
}

const nlohmann::json& identity_document() {
  static const nlohmann::json doc = build_identity_document();
  return doc;
}

}  // namespace kelvarn::core
