#pragma once
// The object with which the service introduces itself to the orchestrator's
// LattixAPI ("vantid.announce"), built afresh on every call: it carries the
// process id and the socket path given.

#include <filesystem>

#include "core/json/nlohmann.hpp"

namespace kelvarn::core {

// Twelve members, keys sorted; `socket` is the path as lossy UTF-8 text.
nlohmann::json build_registration_payload(const std::filesystem::path& socket_path);

}  // namespace kelvarn::core
