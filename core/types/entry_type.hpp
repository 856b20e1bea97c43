/*
 * Defines EntryType, a tagged union of 22 kinds of entry, each a plain struct with defaulted
 * equality, stored in a std::variant whose four largest kinds sit behind Boxed. The kind list is
 * written once as an X-macro and expanded into one non-explicit constructor per kind, plus a
 * boxed-form constructor for each boxed kind. get_if and is look through the boxing, so callers
 * name a kind the same way whether or not it is boxed. The Record specializations fix each kind's
 * JSON field names, order and options, and Enum<EntryType> lists the kind names in variant order.
 */
#pragma once
// EntryType: what an entry records, one of 22 kinds.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/json/nlohmann.hpp"
#include "core/types/boxed.hpp"
#include "core/values/hash.hpp"
#include "core/values/shared_text.hpp"
#include "core/types/spine_config.hpp"
#include "core/values/uuid.hpp"
#include "core/types/waypoint.hpp"
#include "core/types/aggregate_proof.hpp"
#include "core/types/anchor.hpp"
#include "core/types/moment.hpp"

namespace kelvarn::core {

// Every kind of entry type, in declaration order.
#define KELVARN_ENTRY_KINDS(X)                                                                    \
  X(Genesis)                                                                                      \
  X(MetadataUpdate) X(SpineSealed) X(SessionCommit) X(SliceCheckout) X(SliceReturn) X(DataAnchor) \
      X(BraidCommit) X(CertificateMint) X(CertificateTransfer) X(CertificateLoan)                 \
          X(CertificateReturn) X(SliceAnchor) X(SliceOperation) X(SliceDeparture)                 \
              X(TemporalMoment) X(PublicChainAnchor) X(BondLedgerRecord) X(KeyExchange)           \
                  X(TrustIssuerRegistration) X(TokenVerificationCrossGate) X(Custom)
// The kinds held out of line.
#define KELVARN_BOXED_ENTRY_KINDS(X) \
  X(PublicChainAnchor) X(KeyExchange) X(TrustIssuerRegistration) X(TokenVerificationCrossGate)

struct EntryType {
  struct Genesis {
    Uuid spine_id;
    Did owner;
    Boxed<SpineConfig> config;
    friend bool operator==(const Genesis&, const Genesis&) = default;
  };
  struct MetadataUpdate {
    std::string field;
    std::string value;
    friend bool operator==(const MetadataUpdate&, const MetadataUpdate&) = default;
  };
  struct SpineSealed {
    // Its Record has no defaulted mark, yet the tests read {} as a null reason: an absent optional
    // reads as none.
    std::optional<std::string> reason;
    friend bool operator==(const SpineSealed&, const SpineSealed&) = default;
  };
  struct SessionCommit {
    Uuid session_id;
    Hash32 merkle_root{};
    std::uint64_t vertex_count = 0;
    Did committer;
    friend bool operator==(const SessionCommit&, const SessionCommit&) = default;
  };
  struct SliceCheckout {
    Uuid slice_id;
    Hash32 source_entry{};
    Uuid session_id;
    Did holder;
    friend bool operator==(const SliceCheckout&, const SliceCheckout&) = default;
  };
  struct SliceReturn {
    Uuid slice_id;
    Hash32 checkout_entry{};
    bool success = false;
    // Defaulted in its Record, so a sequence form may leave it off and give three elements, as the
    // tests show.
    std::optional<Hash32> summary;
    friend bool operator==(const SliceReturn&, const SliceReturn&) = default;
  };
  struct DataAnchor {
    Hash32 data_hash{};
    // Sits before the required size, so a sequence form must give all three elements even when
    // this is null.
    std::optional<std::string> mime_type;
    std::uint64_t size = 0;
    friend bool operator==(const DataAnchor&, const DataAnchor&) = default;
  };
  struct BraidCommit {
    Uuid braid_id;
    Hash32 braid_hash{};
    Hash32 subject_hash{};
    friend bool operator==(const BraidCommit&, const BraidCommit&) = default;
  };
  struct CertificateMint {
    Uuid cert_id;
    std::string cert_type;  // the certificate type's debug text
    Did initial_owner;
    friend bool operator==(const CertificateMint&, const CertificateMint&) = default;
  };
  struct CertificateTransfer {
    Uuid cert_id;
    Did from;
    Did to;
    friend bool operator==(const CertificateTransfer&, const CertificateTransfer&) = default;
  };
  struct CertificateLoan {
    Uuid cert_id;
    Did lender;
    Did borrower;
    // Its field has no skip_if_none, so a none is written as null rather than left out.
    std::optional<std::uint64_t> duration_secs;
    bool auto_return = false;
    friend bool operator==(const CertificateLoan&, const CertificateLoan&) = default;
  };
  struct CertificateReturn {
    Uuid cert_id;
    Hash32 loan_entry{};
    // Boxed and marked skip_if_none, so it is left out of the written form when none.
    std::optional<Boxed<UsageSummary>> usage_summary;
    friend bool operator==(const CertificateReturn&, const CertificateReturn&) = default;
  };
  struct SliceAnchor {
    Uuid slice_id;
    Uuid origin_spine;
    Hash32 origin_entry{};
    friend bool operator==(const SliceAnchor&, const SliceAnchor&) = default;
  };
  struct SliceOperation {
    Uuid slice_id;
    std::string operation;
    friend bool operator==(const SliceOperation&, const SliceOperation&) = default;
  };
  struct SliceDeparture {
    Uuid slice_id;
    std::string reason;
    friend bool operator==(const SliceDeparture&, const SliceDeparture&) = default;
  };
  struct TemporalMoment {
    Hash32 moment_id{};
    Boxed<Moment> moment;
    friend bool operator==(const TemporalMoment&, const TemporalMoment&) = default;
  };
  struct PublicChainAnchor {
    Boxed<AnchorTarget> anchor_target;
    Hash32 state_hash{};
    std::string tx_ref;
    std::uint64_t block_height = 0;
    std::uint64_t anchor_timestamp = 0;
    std::optional<Hash32> aggregate_root;
    // Like aggregate_root, defaulted and skip_if_none: it may be absent on read and is omitted on
    // write when none.
    std::optional<Boxed<AggregateInclusionProof>> inclusion_proof;
    friend bool operator==(const PublicChainAnchor&, const PublicChainAnchor&) = default;
  };
  struct BondLedgerRecord {
    std::string bond_id;
    // Kept as raw JSON: any value, null included, is accepted, and object keys come back sorted on
    // write.
    nlohmann::json data;
    friend bool operator==(const BondLedgerRecord&, const BondLedgerRecord&) = default;
  };
  struct KeyExchange {
    Did local_gate;
    Did remote_gate;
    Hash32 public_key_hash{};
    std::string direction;
    // A null family_id on read is dropped on write, since the field is skip_if_none.
    std::optional<std::string> family_id;
    friend bool operator==(const KeyExchange&, const KeyExchange&) = default;
  };
  struct TrustIssuerRegistration {
    Did issuer_did;
    Did registering_gate;
    std::string trust_scope;
    std::vector<std::string> capabilities;
    std::optional<std::uint64_t> expires_at;
    friend bool operator==(const TrustIssuerRegistration&, const TrustIssuerRegistration&) = default;
  };
  struct TokenVerificationCrossGate {
    Did issuer_gate;
    Did verifier_gate;
    Hash32 token_hash{};
    bool verified = false;
    std::optional<std::string> failure_reason;
    friend bool operator==(const TokenVerificationCrossGate&,
                           const TokenVerificationCrossGate&) = default;
  };
  struct Custom {
    std::string type_uri;
    // Read only from an array of integers 0..255; a string, or 256, is rejected.
    json::SharedBytes payload;
    friend bool operator==(const Custom&, const Custom&) = default;
  };

  // The largest kinds are kept out of line, so that every entry stays small.
  using Variant = std::variant<Genesis, MetadataUpdate, SpineSealed, SessionCommit, SliceCheckout,
                               SliceReturn, DataAnchor, BraidCommit, CertificateMint,
                               CertificateTransfer, CertificateLoan, CertificateReturn, SliceAnchor,
                               SliceOperation, SliceDeparture, TemporalMoment,
                               Boxed<PublicChainAnchor>, BondLedgerRecord, Boxed<KeyExchange>,
                               Boxed<TrustIssuerRegistration>, Boxed<TokenVerificationCrossGate>,
                               Custom>;
  // A default-made EntryType holds a Genesis with default fields, because std::variant
  // value-initializes its first alternative. This alternative list, KELVARN_ENTRY_KINDS and
  // Enum<EntryType>::variants are kept in the same order; index() reports the position in this
  // one.
  Variant value;

  // Copies, moves, destruction and comparison visit all 22 kinds: they are
  // compiled once, in entry_type.cpp.
  EntryType();
  EntryType(const EntryType&);
  EntryType(EntryType&&) noexcept;
  EntryType& operator=(const EntryType&);
  EntryType& operator=(EntryType&&) noexcept;
  ~EntryType();
  // One constructor per kind, compiled once in entry_type.cpp rather than a
  // variant conversion in every unit that builds an entry type.
#define KELVARN_ENTRY_KIND_CTOR(K) EntryType(K kind);
#define KELVARN_BOXED_ENTRY_KIND_CTOR(K) EntryType(Boxed<K> kind);
  // Expands to EntryType(K) for all 22 kinds, boxed ones included, and EntryType(Boxed<K>) for the
  // four boxed kinds. They are not explicit, so a kind struct converts directly, as EntryType g =
  // EntryType::Genesis{...} in the tests relies on.
  KELVARN_ENTRY_KINDS(KELVARN_ENTRY_KIND_CTOR)
  KELVARN_BOXED_ENTRY_KINDS(KELVARN_BOXED_ENTRY_KIND_CTOR)
#undef KELVARN_ENTRY_KIND_CTOR
#undef KELVARN_BOXED_ENTRY_KIND_CTOR

  // The fields of kind K when the entry type is of that kind, else null;
  // boxed kinds are looked through.
  template <class K>
  const K* get_if() const {
    // True for the 18 kinds stored directly. For the other four the alternative is Boxed<K>, and
    // std::get_if<K> on them would not compile.
    if constexpr (holds_kind<K>()) {
      return std::get_if<K>(&value);
    } else {
      // K must be one of the 22 kinds: std::get_if needs its type to be an alternative exactly
      // once, so any other K fails to compile.
      const auto* boxed = std::get_if<Boxed<K>>(&value);
      return boxed ? &boxed->get() : nullptr;
    }
  }
  template <class K>
  bool is() const {
    // Works for boxed kinds too; is<KeyExchange>() is true when value holds Boxed<KeyExchange>.
    return get_if<K>() != nullptr;
  }

  // Position of the variant in declaration order (0..21).
  std::size_t index() const { return value.index(); }
  std::string_view name() const;

  friend bool operator==(const EntryType&, const EntryType&);

 private:
  template <class K>
  static constexpr bool holds_kind() {
    // Unpacks the Variant's alternatives through a type_identity tag and folds is_same over them.
    // It is true only for an exact match, so the plain struct of a boxed kind gives false.
    return []<class... A>(std::type_identity<std::variant<A...>>) {
      return (std::is_same_v<K, A> || ...);
    }(std::type_identity<Variant>{});
  }
};

// GoogleTest prints entry types as their JSON text (testing/support/print.cpp).
void PrintTo(const EntryType& t, std::ostream* os);

}  // namespace kelvarn::core

namespace kelvarn::core::json {

// Stringizes the member name, so each JSON key is exactly the C++ member name; __VA_OPT__ inserts
// the comma only when codec arguments follow.
#define KELVARN_FIELD(T, m, ...) field<&EntryType::T::m>(#m __VA_OPT__(, ) __VA_ARGS__)

template <>
struct Record<EntryType::Genesis> {
  // Field order here sets the key order of the text writer and the element order of the sequence
  // form; Genesis writes spine_id, owner, config.
  static constexpr auto fields = std::tuple{KELVARN_FIELD(Genesis, spine_id),
                                            KELVARN_FIELD(Genesis, owner),
                                            KELVARN_FIELD(Genesis, config)};
};
template <>
struct Record<EntryType::MetadataUpdate> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(MetadataUpdate, field), KELVARN_FIELD(MetadataUpdate, value)};
};
template <>
struct Record<EntryType::SpineSealed> {
  static constexpr auto fields = std::tuple{KELVARN_FIELD(SpineSealed, reason)};
};
template <>
struct Record<EntryType::SessionCommit> {
  static constexpr auto fields = std::tuple{
      KELVARN_FIELD(SessionCommit, session_id), KELVARN_FIELD(SessionCommit, merkle_root),
      KELVARN_FIELD(SessionCommit, vertex_count), KELVARN_FIELD(SessionCommit, committer)};
};
template <>
struct Record<EntryType::SliceCheckout> {
  static constexpr auto fields = std::tuple{
      KELVARN_FIELD(SliceCheckout, slice_id), KELVARN_FIELD(SliceCheckout, source_entry),
      KELVARN_FIELD(SliceCheckout, session_id), KELVARN_FIELD(SliceCheckout, holder)};
};
template <>
struct Record<EntryType::SliceReturn> {
  // summary is defaulted: it may be absent from a map and may be missing from the end of a
  // sequence.
  static constexpr auto fields = std::tuple{
      KELVARN_FIELD(SliceReturn, slice_id), KELVARN_FIELD(SliceReturn, checkout_entry),
      KELVARN_FIELD(SliceReturn, success), KELVARN_FIELD(SliceReturn, summary).defaulted()};
};
template <>
struct Record<EntryType::DataAnchor> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(DataAnchor, data_hash), KELVARN_FIELD(DataAnchor, mime_type),
                 KELVARN_FIELD(DataAnchor, size)};
};
template <>
struct Record<EntryType::BraidCommit> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(BraidCommit, braid_id), KELVARN_FIELD(BraidCommit, braid_hash),
                 KELVARN_FIELD(BraidCommit, subject_hash)};
};
template <>
struct Record<EntryType::CertificateMint> {
  static constexpr auto fields = std::tuple{KELVARN_FIELD(CertificateMint, cert_id),
                                            KELVARN_FIELD(CertificateMint, cert_type),
                                            KELVARN_FIELD(CertificateMint, initial_owner)};
};
template <>
struct Record<EntryType::CertificateTransfer> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(CertificateTransfer, cert_id), KELVARN_FIELD(CertificateTransfer, from),
                 KELVARN_FIELD(CertificateTransfer, to)};
};
template <>
struct Record<EntryType::CertificateLoan> {
  static constexpr auto fields = std::tuple{
      KELVARN_FIELD(CertificateLoan, cert_id), KELVARN_FIELD(CertificateLoan, lender),
      KELVARN_FIELD(CertificateLoan, borrower), KELVARN_FIELD(CertificateLoan, duration_secs),
      KELVARN_FIELD(CertificateLoan, auto_return)};
};
template <>
struct Record<EntryType::CertificateReturn> {
  // defaulted lets usage_summary be absent on read, and skip_if_none leaves it out on write when
  // none, so a map with only cert_id and loan_entry reads and writes back unchanged.
  static constexpr auto fields = std::tuple{
      KELVARN_FIELD(CertificateReturn, cert_id), KELVARN_FIELD(CertificateReturn, loan_entry),
      KELVARN_FIELD(CertificateReturn, usage_summary).defaulted().skip_if_none()};
};
template <>
struct Record<EntryType::SliceAnchor> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(SliceAnchor, slice_id), KELVARN_FIELD(SliceAnchor, origin_spine),
                 KELVARN_FIELD(SliceAnchor, origin_entry)};
};
template <>
struct Record<EntryType::SliceOperation> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(SliceOperation, slice_id), KELVARN_FIELD(SliceOperation, operation)};
};
template <>
struct Record<EntryType::SliceDeparture> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(SliceDeparture, slice_id), KELVARN_FIELD(SliceDeparture, reason)};
};
template <>
struct Record<EntryType::TemporalMoment> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(TemporalMoment, moment_id), KELVARN_FIELD(TemporalMoment, moment)};
};
template <>
struct Record<EntryType::PublicChainAnchor> {
  static constexpr auto fields = std::tuple{
      KELVARN_FIELD(PublicChainAnchor, anchor_target),
      KELVARN_FIELD(PublicChainAnchor, state_hash),
      KELVARN_FIELD(PublicChainAnchor, tx_ref),
      KELVARN_FIELD(PublicChainAnchor, block_height),
      KELVARN_FIELD(PublicChainAnchor, anchor_timestamp),
      KELVARN_FIELD(PublicChainAnchor, aggregate_root).defaulted().skip_if_none(),
      KELVARN_FIELD(PublicChainAnchor, inclusion_proof).defaulted().skip_if_none()};
};
template <>
struct Record<EntryType::BondLedgerRecord> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(BondLedgerRecord, bond_id), KELVARN_FIELD(BondLedgerRecord, data)};
};
template <>
struct Record<EntryType::KeyExchange> {
  static constexpr auto fields = std::tuple{
      KELVARN_FIELD(KeyExchange, local_gate), KELVARN_FIELD(KeyExchange, remote_gate),
      KELVARN_FIELD(KeyExchange, public_key_hash), KELVARN_FIELD(KeyExchange, direction),
      KELVARN_FIELD(KeyExchange, family_id).defaulted().skip_if_none()};
};
template <>
struct Record<EntryType::TrustIssuerRegistration> {
  static constexpr auto fields = std::tuple{
      KELVARN_FIELD(TrustIssuerRegistration, issuer_did),
      KELVARN_FIELD(TrustIssuerRegistration, registering_gate),
      KELVARN_FIELD(TrustIssuerRegistration, trust_scope),
      KELVARN_FIELD(TrustIssuerRegistration, capabilities),
      KELVARN_FIELD(TrustIssuerRegistration, expires_at).defaulted().skip_if_none()};
};
template <>
struct Record<EntryType::TokenVerificationCrossGate> {
  static constexpr auto fields = std::tuple{
      KELVARN_FIELD(TokenVerificationCrossGate, issuer_gate),
      KELVARN_FIELD(TokenVerificationCrossGate, verifier_gate),
      KELVARN_FIELD(TokenVerificationCrossGate, token_hash),
      KELVARN_FIELD(TokenVerificationCrossGate, verified),
      KELVARN_FIELD(TokenVerificationCrossGate, failure_reason).defaulted().skip_if_none()};
};
template <>
struct Record<EntryType::Custom> {
  static constexpr auto fields =
      std::tuple{KELVARN_FIELD(Custom, type_uri), KELVARN_FIELD(Custom, payload)};
};

#undef KELVARN_FIELD

// Names in variant order; the unknown-variant message in entry_test lists them in this order.
template <>
struct Enum<EntryType> {
  static constexpr std::string_view name = "EntryType";
  // Every kind is a struct variant, read and written as a one-key map around its fields; a bare
  // name string such as "Genesis" is rejected as a unit variant.
  static constexpr std::array variants = {
      struct_variant("Genesis"),
      struct_variant("MetadataUpdate"),
      struct_variant("SpineSealed"),
      struct_variant("SessionCommit"),
      struct_variant("SliceCheckout"),
      struct_variant("SliceReturn"),
      struct_variant("DataAnchor"),
      struct_variant("BraidCommit"),
      struct_variant("CertificateMint"),
      struct_variant("CertificateTransfer"),
      struct_variant("CertificateLoan"),
      struct_variant("CertificateReturn"),
      struct_variant("SliceAnchor"),
      struct_variant("SliceOperation"),
      struct_variant("SliceDeparture"),
      struct_variant("TemporalMoment"),
      struct_variant("PublicChainAnchor"),
      struct_variant("BondLedgerRecord"),
      struct_variant("KeyExchange"),
      struct_variant("TrustIssuerRegistration"),
      struct_variant("TokenVerificationCrossGate"),
      struct_variant("Custom"),
  };
};

// Compiled once: the reader in entry_type_read.cpp, the writer in
// entry_type_write.cpp (with 22 kinds, each is a sizeable unit).
extern template struct ValueCodec<EntryType>;

}  // namespace kelvarn::core::json
