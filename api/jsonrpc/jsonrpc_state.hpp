#pragma once
// The state shared by every connection of one JSON-RPC server, and the error
// object of a failed request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/service/access.hpp"
#include "api/service/kelvarn_api_service.hpp"

namespace kelvarn::api {

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // never set by this front end
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

struct JsonRpcState {
  JsonRpcState(KelvarnApiService svc, AuthMode mode)
      : auth_mode(mode), service(std::move(svc)), start_time(std::chrono::steady_clock::now()) {}

  std::string status = "running";
  // The JSON-RPC Unix socket the service listens on, as "vantid.announce"
  // names it.
  std::string socket_path;
  AuthMode auth_mode;
  KelvarnApiService service;
  std::chrono::steady_clock::time_point start_time;
};

}  // namespace kelvarn::api
