#include "bin/config/auth_mode.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/log_targets.hpp"
#include "core/text/ascii.hpp"

namespace kelvarn::bin {
namespace {

// The value as it may appear in a log line: printable ASCII kept, quotes and
// backslashes escaped, every other byte as \xNN.
std::string loggable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace

api::AuthMode resolve_auth_mode(std::optional<std::string_view> value) {
  if (!value) return api::AuthMode::Permissive;
  const std::string lowered = core::ascii_lower(*value);
  if (lowered == "enforced") return api::AuthMode::Enforced;
  if (lowered != "permissive") {
    // Under the JSON-RPC front end's target, where this warning has always gone.
    core::logs::jsonrpc().warn(
        "KELVARN_AUTH_MODE=\"{}\" is neither \"enforced\" nor \"permissive\"; "
        "authentication mode is permissive",
        loggable(*value));
  }
  return api::AuthMode::Permissive;
}

api::AuthMode auth_mode_from_env() {
  const char* raw = std::getenv("KELVARN_AUTH_MODE");
  if (raw == nullptr) return resolve_auth_mode(std::nullopt);
  return resolve_auth_mode(std::string_view(raw));
}

}  // namespace kelvarn::bin
