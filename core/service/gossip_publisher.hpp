#pragma once
// The seam through which the ledger announces events to the gossip peer. The
// service holds an optional publisher; tests attach a fake one.

#include <cstdint>
#include <optional>
#include <string>

#include "core/values/hash.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core {

enum class GossipEventKind { CasHave, SpineSealed, AnchorPublished, BraidHead };

struct GossipEvent {
  GossipEventKind kind = GossipEventKind::CasHave;
  Uuid spine_id;
  Hash32 entry_hash{};
  std::uint64_t height = 0;  // the index of the entry announced
  std::optional<std::string> chain;  // AnchorPublished: the anchor target's name
  std::optional<Hash32> subject_hash;  // BraidHead: the braid hash the entry records
};

class GossipPublisher {
 public:
  virtual ~GossipPublisher() = default;
  // Returns at once; delivery runs on its own and its failures are only logged.
  virtual void publish(const GossipEvent& event) = 0;
};

}  // namespace kelvarn::core
