#pragma once
// Attestation: the approval an outside provider gives before an operation on
// a waypoint whose policy demands one. The ledger service holds at most one
// provider; start-up installs none.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core {

struct AttestationRequest {
  std::string operation;  // the operation type, "anchor" for a slice anchoring
  Uuid waypoint_spine_id;
  Uuid slice_id;
  std::optional<std::string> detail;  // left absent by the ledger's operations
};

struct AttestationAnswer {
  bool approved = false;
  std::optional<std::string> reason;  // why not, when the provider says
};

class AttestationProvider {
 public:
  virtual ~AttestationProvider() = default;
  // The provider's answer, or the failure to get one.
  virtual asio::awaitable<Result<AttestationAnswer>> attest(AttestationRequest request) = 0;
};

}  // namespace kelvarn::core
