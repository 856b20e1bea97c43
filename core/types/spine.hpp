#pragma once
// Spine: one append-only chain of entries, with its state.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json/codecs.hpp"
#include "core/types/entry.hpp"
#include "core/values/persistent_vector.hpp"
#include "core/types/session.hpp"
#include "core/types/spine_config.hpp"

namespace kelvarn::core {

struct SpineState {
  struct Active {
    friend bool operator==(const Active&, const Active&) = default;
  };
  struct Frozen {
    std::string reason;
    std::optional<std::uint64_t> until;
    friend bool operator==(const Frozen&, const Frozen&) = default;
  };
  struct Sealed {
    std::uint64_t sealed_at = 0;
    Hash32 final_entry{};
    friend bool operator==(const Sealed&, const Sealed&) = default;
  };
  struct Archived {
    std::uint64_t archived_at = 0;
    std::string archive_location;
    friend bool operator==(const Archived&, const Archived&) = default;
  };
  std::variant<Active, Frozen, Sealed, Archived> value;

  bool is_active() const { return std::holds_alternative<Active>(value); }
  bool is_sealed() const { return std::holds_alternative<Sealed>(value); }
  friend bool operator==(const SpineState&, const SpineState&) = default;
};

// The entries of a spine in append order. Copies share every entry and the
// list's prefix, so copying a spine is cheap and a stored spine never sees a
// change made to a copy.
using EntryList = PersistentVector<EntryPtr>;

struct Spine {
  Uuid id;
  std::optional<std::string> name;
  Did owner;
  SpineType spine_type;
  SpineConfig config;
  Hash32 genesis{};
  Hash32 tip{};
  std::uint64_t height = 0;  // number of entries; the index the next entry must carry
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  SpineState state;
  json::SortedMap<std::string> metadata;
  EntryList entries;
  // Positions in `entries` of the SessionCommit entries, oldest first, so that
  // listing a spine's sessions costs their number and not the spine's height.
  // Kept by create and append; shared by copies like the entry list. Not part
  // of the spine's record form.
  PersistentVector<std::uint64_t> session_commits;

  // Construction, copies and destruction are compiled once, in spine.cpp,
  // rather than member by member in every unit that uses them.
  Spine();
  Spine(const Spine&);
  Spine(Spine&&) noexcept;
  Spine& operator=(const Spine&);
  Spine& operator=(Spine&&) noexcept;
  ~Spine();

  // A new Active spine holding its genesis entry alone.
  static Result<Spine> create(Did owner, std::optional<std::string> name, SpineConfig config);
  // The entry that would come next: index = height, previous = tip, now.
  Entry next_entry(EntryType type) const;
  // Appends under the state, index and previous-hash rules; returns the hash.
  Result<Hash32> append(Entry entry);
  // Appends a SpineSealed entry and seals the spine; returns its hash.
  Result<Hash32> seal(std::optional<std::string> reason);
  // The committed sessions, newest first, read through `session_commits`.
  std::vector<SessionCommitInfo> sessions_newest_first() const;
};

// GoogleTest prints spines as their JSON text (testing/support/print.cpp).
void PrintTo(const Spine& s, std::ostream* os);

// The configuration given to spines created for an owner: Personal, no
// roll-up threshold, no replication, no waypoint configuration.
SpineConfig default_spine_config();

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct Record<SpineState::Frozen> {
  static constexpr auto fields = std::tuple{field<&SpineState::Frozen::reason>("reason"),
                                            field<&SpineState::Frozen::until>("until")};
};
template <>
struct Record<SpineState::Sealed> {
  static constexpr auto fields =
      std::tuple{field<&SpineState::Sealed::sealed_at>("sealed_at"),
                 field<&SpineState::Sealed::final_entry>("final_entry")};
};
template <>
struct Record<SpineState::Archived> {
  static constexpr auto fields =
      std::tuple{field<&SpineState::Archived::archived_at>("archived_at"),
                 field<&SpineState::Archived::archive_location>("archive_location")};
};
template <>
struct Enum<SpineState> {
  static constexpr std::string_view name = "SpineState";
  static constexpr std::array variants = {unit_variant("Active"), struct_variant("Frozen"),
                                          struct_variant("Sealed"), struct_variant("Archived")};
};

// A spine's entries are written as an array of entry objects; spines are
// never read.
template <>
struct ValueCodec<EntryList> {
  static void write(Writer& w, const EntryList& entries) {
    w.begin_array(entries.size());
    for (const auto& e : entries) ValueCodec<Entry>::write(w, *e);
    w.end_array();
  }
};

template <>
struct Record<Spine> {
  static constexpr std::string_view name = "Spine";
  static constexpr auto fields = std::tuple{
      field<&Spine::id>("id"),
      field<&Spine::name>("name"),
      field<&Spine::owner>("owner"),
      field<&Spine::spine_type>("spine_type"),
      field<&Spine::config>("config"),
      field<&Spine::genesis>("genesis"),
      field<&Spine::tip>("tip"),
      field<&Spine::height>("height"),
      field<&Spine::created_at>("created_at"),
      field<&Spine::updated_at>("updated_at"),
      field<&Spine::state>("state"),
      field<&Spine::metadata>("metadata"),
      field<&Spine::entries>("entries"),
  };
};

// Compiled once, in spine.cpp.
extern template struct ValueCodec<Spine>;
extern template struct ValueCodec<SpineState>;

}  // namespace kelvarn::core::json
