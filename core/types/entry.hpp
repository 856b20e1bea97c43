#pragma once
// Entry: one record of a spine, and the payload reference it may carry.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/json/codecs.hpp"
#include "core/json/nlohmann.hpp"
#include "core/types/entry_type.hpp"
#include "core/values/hash.hpp"
#include "core/values/shared_text.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core {

struct PayloadRef {
  Hash32 hash{};
  std::uint64_t size = 0;
  std::optional<std::string> mime_type;
  friend bool operator==(const PayloadRef&, const PayloadRef&) = default;
};

struct Entry {
  std::uint64_t index = 0;  // position in its spine; 0 for the genesis entry
  std::uint64_t timestamp = 0;  // nanoseconds since the Unix epoch
  Uuid spine_id;
  Did committer;
  EntryType entry_type;
  std::optional<Boxed<PayloadRef>> payload;  // rare: held out of line
  FlatMap<std::string> metadata;             // key order: it enters the entry hash
  json::Bytes signature;
  std::optional<Hash32> previous;  // hash of the entry before it; none for the genesis entry

  // The entry's hash once known. Filled by hash() and by appending to a spine,
  // always before the entry is shared; copying an entry copies it. It belongs
  // to no form and takes no part in comparisons.
  std::optional<Hash32> hash_cache;
  // (Members are laid out for size; the form's field order is Record<Entry>'s.)

  // Construction, copies, destruction and comparison are compiled once, in
  // entry.cpp, rather than member by member in every unit that uses them.
  Entry();
  Entry(const Entry&);
  Entry(Entry&&) noexcept;
  Entry& operator=(const Entry&);
  Entry& operator=(Entry&&) noexcept;
  ~Entry();

  // BLAKE3 of the canonical form, computed afresh.
  Result<Hash32> compute_hash() const;
  // The cached hash, computing and caching it when empty.
  Result<Hash32> hash();
  // The cached hash, or computed afresh when there is none (an entry that
  // was stored carries the hash its append computed).
  Result<Hash32> known_hash() const;

  // Every field but the cached hash.
  friend bool operator==(const Entry& a, const Entry& b);
};

// Entries are held once, shared by the spines and the store that list them.
using EntryPtr = std::shared_ptr<const Entry>;

// GoogleTest prints entries as their JSON text (testing/support/print.cpp).
void PrintTo(const Entry& e, std::ostream* os);

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct Record<PayloadRef> {
  static constexpr std::string_view name = "PayloadRef";
  static constexpr auto fields = std::tuple{
      field<&PayloadRef::hash>("hash", plain_hash),
      field<&PayloadRef::size>("size"),
      field<&PayloadRef::mime_type>("mime_type"),
  };
};

template <>
struct Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{
      field<&Entry::index>("index"),
      field<&Entry::previous>("previous").defaulted(),
      field<&Entry::spine_id>("spine_id"),
      field<&Entry::timestamp>("timestamp"),
      field<&Entry::committer>("committer"),
      field<&Entry::entry_type>("entry_type"),
      field<&Entry::payload>("payload"),
      field<&Entry::metadata>("metadata").defaulted(),
      field<&Entry::signature>("signature", bytes_or_string),
  };
};

// Compiled once, in entry.cpp.
extern template struct ValueCodec<PayloadRef>;
extern template struct ValueCodec<Entry>;

}  // namespace kelvarn::core::json
