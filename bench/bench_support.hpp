#pragma once
// Shared set-up of the core benchmarks: a ledger service holding one spine
// grown to a given height.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/service/kelvarn_service.hpp"

namespace kelvarn::bench {

// A small entry type with no payload, as most appends carry.
inline core::EntryType small_entry_type(const core::Uuid& spine, std::uint64_t i) {
  return core::EntryType::SliceOperation{spine, "op-" + std::to_string(i)};
}

// Appends one entry through the service steps, as "entry.append" does.
inline void append_one(core::KelvarnService& svc, core::Uuid id, std::uint64_t i) {
  auto entry = svc.build_entry(id, small_entry_type(id, i));
  if (!entry) throw std::runtime_error(entry.error().to_string());
  auto hash = svc.append_entry(id, std::move(*entry));
  if (!hash) throw std::runtime_error(hash.error().to_string());
}

// A service with one spine of the given height.
inline std::pair<std::unique_ptr<core::KelvarnService>, core::Uuid> grown_spine(
    std::uint64_t height) {
  auto svc = std::make_unique<core::KelvarnService>();
  auto id = *svc->create_spine(core::Did("did:bench:owner"), std::nullopt);
  for (std::uint64_t i = 1; i < height; ++i) append_one(*svc, id, i);
  return {std::move(svc), id};
}

}  // namespace kelvarn::bench
