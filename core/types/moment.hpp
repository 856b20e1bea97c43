/*
 * Declares the moment record and its parts, and gives each its JSON form. The plain structs hold
 * the data. The Record, Tagged and Enum specialisations below supply what the shared codecs need
 * to read and write them: field names and order, the tag key and the variant names. Each Record's
 * field order is the key order the text writer emits and the element order the array form expects.
 * The codecs for these types are declared extern here and compiled once in moment.cpp.
 */
#pragma once
// A temporal moment: an agent's signed statement that something happened at a
// point in time, with its context, optional temporal anchor and optional
// provenance from a dehydrated ephemeral session.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/json/tagged.hpp"
#include "core/values/hash.hpp"
#include "core/types/system_time.hpp"
#include "core/types/waypoint.hpp"

namespace kelvarn::core {

// The variants of MomentContext. They are defined outside it so that each has
// its default member initialisers while the enumeration is being declared.
namespace moment_context {
struct CodeChange {
  std::string message;
  // Reads from a 32-element byte array or from a 64-character hex string, with or without 0x and
  // in either case. A 31-element array, 62 hex characters or a null is refused.
  Hash32 tree_hash{};
  friend bool operator==(const CodeChange&, const CodeChange&) = default;
};
struct ArtCreation {
  std::string title;
  std::string medium;
  Hash32 content_hash{};
  friend bool operator==(const ArtCreation&, const ArtCreation&) = default;
};
struct LifeEvent {
  std::string event_type;
  std::vector<std::string> participants;
  std::string description;
  friend bool operator==(const LifeEvent&, const LifeEvent&) = default;
};
struct Performance {
  std::string venue;
  // Read as an unsigned 64-bit integer. -1 is refused, and so is any number with a fraction or
  // decimal point, even 90.0. 18446744073709551615 is accepted.
  std::uint64_t duration_seconds = 0;
  // May be absent. Its Record field is defaulted, so even the array form may leave it off the end.
  // It is written as null when empty.
  std::optional<Hash32> recording_hash;
  friend bool operator==(const Performance&, const Performance&) = default;
};
struct Experiment {
  std::string hypothesis;
  std::string result;
  Hash32 data_hash{};
  friend bool operator==(const Experiment&, const Experiment&) = default;
};
struct Milestone {
  std::string achievement;
  // Values are doubles: a read 3 is written back as 3.0. A string value, or an array in place of
  // the map, is refused.
  json::SortedMap<double> metrics;
  friend bool operator==(const Milestone&, const Milestone&) = default;
};
struct Generic {
  std::string category;
  // Values must be strings, so an integer is refused. With a repeated key the later value is kept:
  // b:2 followed by b:3 leaves b:3.
  json::SortedMap<std::string> metadata;
  std::optional<Hash32> content_hash;
  friend bool operator==(const Generic&, const Generic&) = default;
};
}  // namespace moment_context

// What kind of event a moment records, with that event's details. Its JSON
// form names the variant under the key "type" beside the fields. The maps are
// held in key order: they enter the entry hash.
struct MomentContext {
  using CodeChange = moment_context::CodeChange;
  using ArtCreation = moment_context::ArtCreation;
  using LifeEvent = moment_context::LifeEvent;
  using Performance = moment_context::Performance;
  using Experiment = moment_context::Experiment;
  using Milestone = moment_context::Milestone;
  using Generic = moment_context::Generic;
  // The held alternative decides the name written under "type". The Tagged specialisation below
  // lists those names in this same order.
  std::variant<CodeChange, ArtCreation, LifeEvent, Performance, Experiment, Milestone, Generic>
      value;
  friend bool operator==(const MomentContext&, const MomentContext&) = default;
};

// Precision of an atomic anchor's time reading.
enum class TimePrecision : std::uint8_t { Nanosecond, Microsecond, Millisecond, Second, Minute };

// A block of a named chain.
struct CryptoAnchor {
  std::string chain;
  // Unsigned 64-bit, so a negative height is refused.
  std::uint64_t block_height = 0;
  std::string block_hash;  // free text, not the ledger's hash form
  // The map form may leave this key out. The array form still needs all four elements, with null
  // standing for none.
  std::optional<std::string> tx_hash;
  friend bool operator==(const CryptoAnchor&, const CryptoAnchor&) = default;
};

// A time reading from a named source.
struct AtomicAnchor {
  SystemTime timestamp;
  // Defaults to the finest precision, so a default-built anchor reads as nanosecond-precise.
  TimePrecision precision = TimePrecision::Nanosecond;
  std::string source;
  friend bool operator==(const AtomicAnchor&, const AtomicAnchor&) = default;
};

// A position in a causal order.
struct CausalAnchor {
  std::uint64_t sequence = 0;
  std::vector<std::string> causal_parents;
  // May be omitted from the map form; causal_parents, by contrast, is required.
  std::optional<std::uint64_t> lamport_clock;
  friend bool operator==(const CausalAnchor&, const CausalAnchor&) = default;
};

// An agreement among parties.
struct ConsensusAnchor {
  std::vector<std::string> agreed_by;
  // Reads from a secs_since_epoch/nanos_since_epoch map or from a [secs, nanos] pair. Excess
  // nanoseconds carry into seconds, so [1,1500000000] becomes 2 s and 500000000 ns. Unknown keys
  // inside it are refused.
  SystemTime consensus_timestamp;
  std::string mechanism;
  friend bool operator==(const ConsensusAnchor&, const ConsensusAnchor&) = default;
};

// What ties a moment's time to something outside it; each variant carries
// one record.
struct TemporalAnchor {
  // Written as a single-key map such as {"Crypto":{...}}. The key comes from the Enum
  // specialisation below, not from the struct names.
  std::variant<CryptoAnchor, AtomicAnchor, CausalAnchor, ConsensusAnchor> value;
  friend bool operator==(const TemporalAnchor&, const TemporalAnchor&) = default;
};

// The provenance a moment carries over from the ephemeral session it was
// dehydrated from.
struct EphemeralProvenance {
  std::string session_id;  // free text
  Hash32 merkle_root{};
  // Must be an array: null is refused and an empty array is accepted.
  std::vector<Attestation> attestations;
  SystemTime dehydration_timestamp;
  friend bool operator==(const EphemeralProvenance&, const EphemeralProvenance&) = default;
};

// Its nine fields match the Record below one for one. That Record fixes the text key order and the
// nine-element array form.
struct Moment {
  // Accepts a 64-character hex string as well as an array, unlike the elements of parents.
  Hash32 id{};
  SystemTime timestamp;
  std::string agent;
  Hash32 state_hash{};
  // Raw bytes. The Record reads them from a byte array or from a string taken as its bytes, so
  // "abc" becomes [97,98,99], while a number is refused.
  json::Bytes signature;
  MomentContext context;
  std::vector<Hash32> parents;
  // Both optionals may be absent from the map form and are then written as null. The array form
  // needs an explicit null for each.
  std::optional<TemporalAnchor> anchor;
  std::optional<EphemeralProvenance> ephemeral_provenance;
  friend bool operator==(const Moment&, const Moment&) = default;
};

}  // namespace kelvarn::core

namespace kelvarn::core::json {

// The variant records carry no name; the Tagged specialisation supplies the MomentContext name
// used in errors. Field order here is also the element order after the tag in the array form, as
// in ["CodeChange","m",hash].
template <>
struct Record<MomentContext::CodeChange> {
  using V = MomentContext::CodeChange;
  static constexpr auto fields =
      std::tuple{field<&V::message>("message"), field<&V::tree_hash>("tree_hash")};
};
template <>
struct Record<MomentContext::ArtCreation> {
  using V = MomentContext::ArtCreation;
  static constexpr auto fields = std::tuple{field<&V::title>("title"), field<&V::medium>("medium"),
                                            field<&V::content_hash>("content_hash")};
};
template <>
struct Record<MomentContext::LifeEvent> {
  using V = MomentContext::LifeEvent;
  static constexpr auto fields =
      std::tuple{field<&V::event_type>("event_type"), field<&V::participants>("participants"),
                 field<&V::description>("description")};
};
template <>
struct Record<MomentContext::Performance> {
  using V = MomentContext::Performance;
  // defaulted() lets recording_hash be dropped from the end of the array form, so
  // ["Performance","v",90] reads with a null hash.
  static constexpr auto fields =
      std::tuple{field<&V::venue>("venue"), field<&V::duration_seconds>("duration_seconds"),
                 field<&V::recording_hash>("recording_hash").defaulted()};
};
template <>
struct Record<MomentContext::Experiment> {
  using V = MomentContext::Experiment;
  static constexpr auto fields =
      std::tuple{field<&V::hypothesis>("hypothesis"), field<&V::result>("result"),
                 field<&V::data_hash>("data_hash")};
};
template <>
struct Record<MomentContext::Milestone> {
  using V = MomentContext::Milestone;
  static constexpr auto fields =
      std::tuple{field<&V::achievement>("achievement"), field<&V::metrics>("metrics")};
};
template <>
struct Record<MomentContext::Generic> {
  using V = MomentContext::Generic;
  // content_hash is defaulted like recording_hash, so ["Generic","c",{}] reads with no hash.
  static constexpr auto fields =
      std::tuple{field<&V::category>("category"), field<&V::metadata>("metadata"),
                 field<&V::content_hash>("content_hash").defaulted()};
};
template <>
struct Tagged<MomentContext> {
  static constexpr std::string_view name = "MomentContext";
  // The tag sits beside the fields under this key. The text reader finds it anywhere in the
  // object, and the value writer sorts it among the other keys.
  static constexpr std::string_view tag = "type";
  // Seven names in the order of MomentContext::value's alternatives. An unknown tag's error lists
  // them in this order, and matching is case-sensitive.
  static constexpr std::array<std::string_view, 7> variants = {
      "CodeChange", "ArtCreation", "LifeEvent", "Performance",
      "Experiment", "Milestone",   "Generic"};
};

template <>
struct Enum<TimePrecision> {
  static constexpr std::string_view name = "TimePrecision";
  // Unit variants: a precision reads from "Second" or {"Second":null}, but {"Second":1} is
  // refused.
  static constexpr std::array variants = {unit_variant("Nanosecond"), unit_variant("Microsecond"),
                                          unit_variant("Millisecond"), unit_variant("Second"),
                                          unit_variant("Minute")};
};

template <>
struct Record<CryptoAnchor> {
  // The name appears in errors such as "expected struct CryptoAnchor with 4 elements".
  static constexpr std::string_view name = "CryptoAnchor";
  static constexpr auto fields = std::tuple{
      field<&CryptoAnchor::chain>("chain"),
      field<&CryptoAnchor::block_height>("block_height"),
      field<&CryptoAnchor::block_hash>("block_hash"),
      field<&CryptoAnchor::tx_hash>("tx_hash"),
  };
};
template <>
struct Record<AtomicAnchor> {
  static constexpr std::string_view name = "AtomicAnchor";
  static constexpr auto fields = std::tuple{
      field<&AtomicAnchor::timestamp>("timestamp"),
      field<&AtomicAnchor::precision>("precision"),
      field<&AtomicAnchor::source>("source"),
  };
};
template <>
struct Record<CausalAnchor> {
  static constexpr std::string_view name = "CausalAnchor";
  static constexpr auto fields = std::tuple{
      field<&CausalAnchor::sequence>("sequence"),
      field<&CausalAnchor::causal_parents>("causal_parents"),
      field<&CausalAnchor::lamport_clock>("lamport_clock"),
  };
};
template <>
struct Record<ConsensusAnchor> {
  static constexpr std::string_view name = "ConsensusAnchor";
  static constexpr auto fields = std::tuple{
      field<&ConsensusAnchor::agreed_by>("agreed_by"),
      field<&ConsensusAnchor::consensus_timestamp>("consensus_timestamp"),
      field<&ConsensusAnchor::mechanism>("mechanism"),
  };
};
template <>
struct Enum<TemporalAnchor> {
  static constexpr std::string_view name = "TemporalAnchor";
  // Newtype variants: each is a single-key map around its record. A bare "Crypto" string, an empty
  // map or a map with two keys is refused.
  static constexpr std::array variants = {newtype_variant("Crypto"), newtype_variant("Atomic"),
                                          newtype_variant("Causal"), newtype_variant("Consensus")};
};

template <>
struct Record<EphemeralProvenance> {
  static constexpr std::string_view name = "EphemeralProvenance";
  static constexpr auto fields = std::tuple{
      field<&EphemeralProvenance::session_id>("session_id"),
      field<&EphemeralProvenance::merkle_root>("merkle_root"),
      field<&EphemeralProvenance::attestations>("attestations"),
      field<&EphemeralProvenance::dehydration_timestamp>("dehydration_timestamp"),
  };
};

template <>
struct Record<Moment> {
  static constexpr std::string_view name = "Moment";
  static constexpr auto fields = std::tuple{
      field<&Moment::id>("id"),
      field<&Moment::timestamp>("timestamp"),
      field<&Moment::agent>("agent"),
      field<&Moment::state_hash>("state_hash"),
      field<&Moment::signature>("signature", bytes_or_string),
      field<&Moment::context>("context"),
      field<&Moment::parents>("parents"),  // each element in the plain array form
      field<&Moment::anchor>("anchor"),
      field<&Moment::ephemeral_provenance>("ephemeral_provenance"),
  };
};

// Compiled once, in moment.cpp.
extern template struct ValueCodec<MomentContext>;
extern template struct ValueCodec<TimePrecision>;
extern template struct ValueCodec<CryptoAnchor>;
extern template struct ValueCodec<AtomicAnchor>;
extern template struct ValueCodec<CausalAnchor>;
extern template struct ValueCodec<ConsensusAnchor>;
extern template struct ValueCodec<TemporalAnchor>;
extern template struct ValueCodec<EphemeralProvenance>;
extern template struct ValueCodec<Moment>;

}  // namespace kelvarn::core::json
