#pragma once
// What every connection of the service's front ends shares: the service, the
// authentication mode, and what the service says of itself. One value for
// the JSON-RPC and the binary-RPC listeners alike; the service keeps the
// instant it started, from which every listener reports its uptime.

#include <string>
#include <utility>

#include "api/service/access.hpp"
#include "api/service/kelvarn_api_service.hpp"

namespace kelvarn::api {

struct FrontEnd {
  FrontEnd(KelvarnApiService svc, AuthMode mode) : auth_mode(mode), service(std::move(svc)) {}

  std::string status = "running";
  // The JSON-RPC Unix socket the service listens on, as "vantid.announce"
  // names it.
  std::string socket_path;
  AuthMode auth_mode;
  KelvarnApiService service;
};

}  // namespace kelvarn::api
