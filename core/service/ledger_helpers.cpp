/*
 * Answers three questions that ledger operations ask of stored records: whether a trust entry
 * names a given gate, whether an attestation requirement covers an operation type, and which entry
 * is the spine's newest public-chain anchor. Each function only reads its input. Only the anchor
 * search can fail, and it reports failure as an error result rather than by throwing.
 */
#include "core/service/ledger_helpers.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace kelvarn::core {

bool entry_involves_gate(const Entry& entry, std::string_view gate) {
  const EntryType& t = entry.entry_type;
  if (const auto* k = t.get_if<EntryType::KeyExchange>()) {
    return k->local_gate.view() == gate || k->remote_gate.view() == gate;
  }
  if (const auto* k = t.get_if<EntryType::TrustIssuerRegistration>()) {
    return k->issuer_did.view() == gate || k->registering_gate.view() == gate;
  }
  if (const auto* k = t.get_if<EntryType::TokenVerificationCrossGate>()) {
    return k->issuer_gate.view() == gate || k->verifier_gate.view() == gate;
  }
  return false;
}

bool attestation_required(const AttestationRequirement& requirement,
                          std::string_view operation_type) {
  using R = AttestationRequirement;
  return std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::None>) {
          return false;
        } else if constexpr (std::is_same_v<T, R::BoundaryOnly>) {
          return operation_type == "anchor" || operation_type == "depart";
        } else if constexpr (std::is_same_v<T, R::AllOperations>) {
          return true;
        } else {
          // Any remaining alternative is searched through its operation_types list. An empty list
          // matches no operation, not even "".
          return std::ranges::find(r.operation_types, operation_type) != r.operation_types.end();
        }
      },
      requirement.value);
}

Result<Entry> find_latest_anchor(const Spine& spine) {
  // Positions the spine's height names but its list does not hold are skipped.
  const auto held =
      static_cast<std::size_t>(std::min<std::uint64_t>(spine.height, spine.entries.size()));
  const auto at = spine.entries.find_last_before(held, [](const EntryPtr& e) {
    return e && e->entry_type.is<EntryType::PublicChainAnchor>();
  });
  if (!at)
    return std::unexpected(KelvarnError::internal("no PublicChainAnchor entry found on spine"));
  // The entry is returned by value, a full copy of the stored one.
  return *spine.entries[*at];
}

}  // namespace kelvarn::core
