#pragma once
// Small decisions the ledger operations take on stored records: which trust
// entries concern a gate, whether a waypoint's policy demands an attestation,
// and which entry is a spine's latest public-chain anchor.

#include <string_view>

#include "core/error.hpp"
#include "core/types/entry.hpp"
#include "core/types/spine.hpp"
#include "core/types/waypoint.hpp"

namespace kelvarn::core {

// Whether a KeyExchange, TrustIssuerRegistration or TokenVerificationCrossGate
// entry names the gate in one of its two gate fields (exact byte equality).
// Entries of every other kind involve no gate.
bool entry_involves_gate(const Entry& entry, std::string_view gate);

// Whether the requirement demands an attestation for the operation type:
// never for None, always for AllOperations, for exactly "anchor" and "depart"
// under BoundaryOnly, for the listed types under Selective. Types are compared
// exactly, byte for byte.
bool attestation_required(const AttestationRequirement& requirement,
                          std::string_view operation_type);

// A copy of the last PublicChainAnchor entry among the spine's first `height`
// entries, newest first; Internal "no PublicChainAnchor entry found on spine"
// when there is none. Reads only the entries the spine holds.
Result<Entry> find_latest_anchor(const Spine& spine);

}  // namespace kelvarn::core
