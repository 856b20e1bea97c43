// The rows of the methods that the JSON-RPC front end answers from its own
// state: the gate's description, the service's documents, the server's
// status and "tools.call". None touches ledger state.

#include "api/service/operation.hpp"
#include "core/descriptors/tool_schemas.hpp"

namespace kelvarn::api {
namespace {

// Builds a row with null for both handler pointers, since the front end answers these methods
// itself. Every call here is in a constant expression, so a row that names an RPC name reaches the
// throw and stops the build.
constexpr OperationRow front_end_method(MethodFacts facts, FrontEndMethod which) {
  if (!facts.rpc_name.empty()) throw "the binary RPC serves only operations";
  return OperationRow{facts, which, nullptr, nullptr};
}

// Every method but tools.call takes no lock and is public; tools.call takes the lock of whatever
// method it calls and sets no access, and tools.list sets no cost and no tool.
constexpr OperationRow kFrontEndOperations[] = {
    front_end_method({.method = "vantid.announce",
                      .mode = LockMode::Unlocked,
                      .access = Access::Public,
                      .cost = core::CostEstimate{1, "low", 1024}},
                     FrontEndMethod::VantidAnnounce),
    front_end_method({.method = "lifecycle.status",
                      .mode = LockMode::Unlocked,
                      .access = Access::Public,
                      .cost = core::CostEstimate{1, "low", 512}},
                     FrontEndMethod::LifecycleStatus),
    front_end_method({.method = "capabilities.list",
                      .mode = LockMode::Unlocked,
                      .access = Access::Public,
                      .tool = core::tools::named("capability_list"),
                      .cost = core::CostEstimate{1, "low", 1024}},
                     FrontEndMethod::CapabilitiesList),
    front_end_method({.method = "tools.list", .mode = LockMode::Unlocked, .access = Access::Public},
                     FrontEndMethod::ToolsList),
    front_end_method({.method = "tools.call", .mode = LockMode::AsCalledMethod},
                     FrontEndMethod::ToolsCall),
    front_end_method({.method = "identity.get",
                      .mode = LockMode::Unlocked,
                      .access = Access::Public,
                      .tool = core::tools::named("identity_get"),
                      .cost = core::CostEstimate{1, "low", 1024}},
                     FrontEndMethod::IdentityGet),
    front_end_method({.method = "auth.check",
                      .mode = LockMode::Unlocked,
                      .access = Access::Public,
                      .cost = core::CostEstimate{1, "low", 512}},
                     FrontEndMethod::AuthCheck),
    front_end_method({.method = "auth.mode",
                      .mode = LockMode::Unlocked,
                      .access = Access::Public,
                      .cost = core::CostEstimate{1, "low", 512}},
                     FrontEndMethod::AuthMode),
    front_end_method({.method = "auth.peer_info",
                      .mode = LockMode::Unlocked,
                      .access = Access::Public,
                      .cost = core::CostEstimate{1, "low", 512}},
                     FrontEndMethod::AuthPeerInfo),
};

}  // namespace

// The span views a namespace-scope array, so it stays valid for the whole program.
std::span<const OperationRow> front_end_operations() {
  return kFrontEndOperations;
}

}  // namespace kelvarn::api
