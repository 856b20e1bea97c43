#pragma once
// The canonical form of an entry: one MessagePack value that the entry hash is
// computed over and that the signing step signs. Records are arrays of their
// fields in declaration order, hashes arrays of 32 small integers, UUIDs 16 raw
// bytes. The form is only ever written, never read back.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/types/entry.hpp"

namespace kelvarn::core {

// Receives the canonical bytes in order, in pieces of any size. It must not throw.
class CanonicalSink {
 public:
  virtual void write(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~CanonicalSink() = default;
};

// Writes the canonical form of `entry` into `sink`. On failure the sink may
// have received part of the form, and the error is Serialization
// ("canonical serialization failed: ...").
Result<void> write_canonical_entry(const Entry& entry, CanonicalSink& sink);

// Appends the canonical form of `entry` to `out`; on failure `out` is left as it was.
Result<void> write_canonical_entry(const Entry& entry, std::vector<std::uint8_t>& out);

// Appends the canonical form of an entry type alone (its one-pair map) to `out`;
// on failure `out` is left as it was.
Result<void> write_canonical_entry_type(const EntryType& type, std::vector<std::uint8_t>& out);

// The canonical bytes of `entry`, as handed to the signing provider.
Result<std::vector<std::uint8_t>> to_canonical_bytes(const Entry& entry);

}  // namespace kelvarn::core
