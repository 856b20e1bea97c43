// The entry hash: BLAKE3 of the entry's canonical form.

#include "blake3.h"
#include "core/canonical/canonical.hpp"
#include "core/types/entry.hpp"

namespace kelvarn::core {
namespace {

// Feeds the canonical bytes straight into the hasher as they are written, so
// that hashing an entry builds no byte string. BLAKE3 over the pieces equals
// BLAKE3 over the whole.
class Blake3Sink final : public CanonicalSink {
 public:
  Blake3Sink() { blake3_hasher_init(&hasher_); }
  void write(std::span<const std::uint8_t> bytes) override {
    blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
  }
  Hash32 finish() {
    Hash32 out{};
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
  }

 private:
  blake3_hasher hasher_;
};

}  // namespace

Result<Hash32> Entry::compute_hash() const {
  Blake3Sink sink;
  if (auto r = write_canonical_entry(*this, sink); !r) return std::unexpected(std::move(r.error()));
  return sink.finish();
}

Result<Hash32> Entry::known_hash() const {
  if (hash_cache) return *hash_cache;
  return compute_hash();
}

Result<Hash32> Entry::hash() {
  if (hash_cache) return *hash_cache;
  auto h = compute_hash();
  if (h) hash_cache = *h;
  return h;
}

}  // namespace kelvarn::core
