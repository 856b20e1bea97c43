/*
 * Declares the certificate record and its nested parts as plain aggregates with defaulted
 * equality, and describes each one to the JSON layer. Record specializations list the struct
 * fields in the order the text writer emits them and the order of the array form. Enum
 * specializations name each variant of RevocationReason and CertificateState as a unit or struct
 * form: a unit variant is written as a bare string and a struct variant as a one-key object whose
 * fields come from the matching Record. The codec instantiations are declared extern at the end so
 * that every including unit links against the single copies compiled in the two certificate source
 * files.
 */
#pragma once
// The certificate record and the records it holds: loan terms, metadata, the
// active loan and its relending chain, mint information, location and state.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/types/certificate_type.hpp"
#include "core/types/entry.hpp"
#include "core/values/hash.hpp"
#include "core/values/shared_text.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core {

// The conditions of a loan.
struct LoanTerms {
  // A whole number of seconds. An absent member reads as none, and loan_expires_at then gives no
  // expiry.
  std::optional<std::uint64_t> duration_secs;
  std::optional<std::uint64_t> grace_period_secs;
  // Required on read: an object without auto_return fails with a missing-field error, unlike the
  // optional members above.
  bool auto_return = false;
  // Kept as given, unsorted and with duplicates. Both lists are required members even when empty.
  std::vector<std::string> allowed_operations;
  std::vector<std::string> forbidden_operations;
  bool allow_sublend = false;
  // Must fit in 32 bits, so 4294967296 is rejected, and so is a float such as 1e3.
  std::optional<std::uint32_t> max_sublend_depth;
  friend bool operator==(const LoanTerms&, const LoanTerms&) = default;
};

struct CertificateMetadata {
  std::optional<std::string> name;
  std::optional<std::string> description;
  // Its hash is required on read, while its mime_type may be absent and is then written as null.
  std::optional<PayloadRef> image;
  // Any string is accepted; nothing checks that it is a URL.
  std::optional<std::string> external_url;
  // The values must be strings, and the member is required even when empty. When a key is
  // repeated, the last value wins.
  json::SortedMap<std::string> attributes;  // written in key order
  friend bool operator==(const CertificateMetadata&, const CertificateMetadata&) = default;
};

struct RelendingLink {
  Did borrower;
  // A 32-byte hash, written in JSON as an array of 32 numbers.
  Hash32 loan_entry{};
  friend bool operator==(const RelendingLink&, const RelendingLink&) = default;
};

// The borrowers of a loan, in chain order.
struct RelendingChain {
  std::vector<RelendingLink> links;
  friend bool operator==(const RelendingChain&, const RelendingChain&) = default;
};

struct ActiveLoan {
  Hash32 loan_entry{};
  Did borrower;
  LoanTerms terms;
  std::uint64_t started_at = 0;             // nanoseconds since the Unix epoch
  std::optional<std::uint64_t> expires_at;  // nanoseconds; none for an open-ended loan
  std::optional<Uuid> waypoint;             // waypoint spine
  std::optional<Hash32> waypoint_anchor;    // anchoring entry on the waypoint
  // Absent is written as null, which is distinct from a chain with no links.
  std::optional<RelendingChain> relending_chain;
  friend bool operator==(const ActiveLoan&, const ActiveLoan&) = default;
};

// The authority under which a certificate was minted.
struct MintAuthority {
  Did authority;
  Hash32 authorization_entry{};
  friend bool operator==(const MintAuthority&, const MintAuthority&) = default;
};

struct MintInfo {
  Did minter;
  Uuid spine;
  Hash32 entry{};               // the mint entry
  std::uint64_t timestamp = 0;  // nanoseconds since the Unix epoch
  std::optional<MintAuthority> authority;
  friend bool operator==(const MintInfo&, const MintInfo&) = default;
};

struct CertificateLocation {
  Uuid spine;
  Hash32 entry{};
  // The position of the entry on the spine. A freshly created certificate sits at index 0 of the
  // mint entry.
  std::uint64_t index = 0;
  friend bool operator==(const CertificateLocation&, const CertificateLocation&) = default;
};

struct RevocationReason {
  struct Fraud {
    friend bool operator==(const Fraud&, const Fraud&) = default;
  };
  struct TermsViolation {
    friend bool operator==(const TermsViolation&, const TermsViolation&) = default;
  };
  struct Superseded {
    Uuid replacement;
    friend bool operator==(const Superseded&, const Superseded&) = default;
  };
  struct Administrative {
    std::string reason;
    friend bool operator==(const Administrative&, const Administrative&) = default;
  };
  struct OwnerRequest {
    friend bool operator==(const OwnerRequest&, const OwnerRequest&) = default;
  };
  // Fraud, TermsViolation and OwnerRequest carry no data and are written as bare names. Superseded
  // and Administrative are struct variants whose fields come from the Records below.
  std::variant<Fraud, TermsViolation, Superseded, Administrative, OwnerRequest> value;
  friend bool operator==(const RevocationReason&, const RevocationReason&) = default;
};

struct CertificateState {
  struct Active {
    friend bool operator==(const Active&, const Active&) = default;
  };
  struct Loaned {
    Hash32 loan_entry{};
    friend bool operator==(const Loaned&, const Loaned&) = default;
  };
  struct PendingTransfer {
    Hash32 transfer_entry{};
    Did to;
    friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
  };
  struct Revoked {
    Hash32 revoke_entry{};
    RevocationReason reason;
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
  struct Expired {
    std::uint64_t expired_at = 0;  // nanoseconds since the Unix epoch
    friend bool operator==(const Expired&, const Expired&) = default;
  };
  // The alternatives are listed in the same order as the names in Enum<CertificateState>, and only
  // Active carries no data.
  std::variant<Active, Loaned, PendingTransfer, Revoked, Expired> value;  // Active by default
  friend bool operator==(const CertificateState&, const CertificateState&) = default;
};

struct Certificate {
  Uuid id;
  CertificateType cert_type;
  std::uint32_t version = 1;
  Did owner;
  std::optional<Did> holder;
  MintInfo mint_info;
  CertificateLocation current_location;
  CertificateState state;
  // The full 64-bit range round-trips, including 2^64 - 1.
  std::uint64_t transfer_count = 0;
  std::optional<ActiveLoan> active_loan;
  CertificateMetadata metadata;
  std::uint64_t created_at = 0;  // nanoseconds since the Unix epoch
  // Also nanoseconds. create sets it equal to created_at.
  std::uint64_t updated_at = 0;

  // A newly minted certificate: version 1, Active, owned by `owner`, located
  // at the mint entry (index 0), with no holder, loan, transfers or metadata;
  // created and updated now.
  static Certificate create(Uuid id, CertificateType cert_type, const Did& owner,
                            const MintInfo& mint_info);

  // Construction, copies, destruction and comparison are compiled once, in
  // certificate.cpp, rather than member by member in every unit that uses them.
  Certificate();
  Certificate(const Certificate&);
  Certificate(Certificate&&) noexcept;
  Certificate& operator=(const Certificate&);
  Certificate& operator=(Certificate&&) noexcept;
  ~Certificate();

  // Defaulted in certificate.cpp, so it compares every field.
  friend bool operator==(const Certificate&, const Certificate&);
};

// When a loan that started at `started_at` (ns) for `duration_secs` ends:
// none without a duration; saturated at 2^64 - 1 rather than wrapping.
std::optional<std::uint64_t> loan_expires_at(std::uint64_t started_at,
                                             std::optional<std::uint64_t> duration_secs);

// GoogleTest prints certificates as their JSON text (testing/support/print.cpp).
void PrintTo(const Certificate& c, std::ostream* os);

}  // namespace kelvarn::core

namespace kelvarn::core::json {

// The value writer, unlike the text writer, emits these members sorted by name. The array form
// takes exactly these seven elements in this order.
template <>
struct Record<LoanTerms> {
  // Used in read errors such as "expected struct LoanTerms" and "expected struct LoanTerms with 7
  // elements".
  static constexpr std::string_view name = "LoanTerms";
  static constexpr auto fields = std::tuple{
      field<&LoanTerms::duration_secs>("duration_secs"),
      field<&LoanTerms::grace_period_secs>("grace_period_secs"),
      field<&LoanTerms::auto_return>("auto_return"),
      field<&LoanTerms::allowed_operations>("allowed_operations"),
      field<&LoanTerms::forbidden_operations>("forbidden_operations"),
      field<&LoanTerms::allow_sublend>("allow_sublend"),
      field<&LoanTerms::max_sublend_depth>("max_sublend_depth"),
  };
};

template <>
struct Record<CertificateMetadata> {
  static constexpr std::string_view name = "CertificateMetadata";
  static constexpr auto fields = std::tuple{
      field<&CertificateMetadata::name>("name"),
      field<&CertificateMetadata::description>("description"),
      field<&CertificateMetadata::image>("image"),
      field<&CertificateMetadata::external_url>("external_url"),
      field<&CertificateMetadata::attributes>("attributes"),
  };
};

template <>
struct Record<RelendingLink> {
  static constexpr std::string_view name = "RelendingLink";
  static constexpr auto fields = std::tuple{
      field<&RelendingLink::borrower>("borrower"),
      field<&RelendingLink::loan_entry>("loan_entry"),
  };
};

template <>
struct Record<RelendingChain> {
  static constexpr std::string_view name = "RelendingChain";
  static constexpr auto fields = std::tuple{field<&RelendingChain::links>("links")};
};

// Both writers still emit the optional members when absent, as null.
template <>
struct Record<ActiveLoan> {
  static constexpr std::string_view name = "ActiveLoan";
  static constexpr auto fields = std::tuple{
      field<&ActiveLoan::loan_entry>("loan_entry"),
      field<&ActiveLoan::borrower>("borrower"),
      field<&ActiveLoan::terms>("terms"),
      field<&ActiveLoan::started_at>("started_at"),
      field<&ActiveLoan::expires_at>("expires_at"),
      field<&ActiveLoan::waypoint>("waypoint"),
      field<&ActiveLoan::waypoint_anchor>("waypoint_anchor"),
      field<&ActiveLoan::relending_chain>("relending_chain"),
  };
};

template <>
struct Record<MintAuthority> {
  static constexpr std::string_view name = "MintAuthority";
  static constexpr auto fields = std::tuple{
      field<&MintAuthority::authority>("authority"),
      field<&MintAuthority::authorization_entry>("authorization_entry"),
  };
};

template <>
struct Record<MintInfo> {
  static constexpr std::string_view name = "MintInfo";
  // clang-format off
  static constexpr auto fields = std::tuple{
      field<&MintInfo::minter>("minter"),
      field<&MintInfo::spine>("spine"),
      field<&MintInfo::entry>("entry"),
      field<&MintInfo::timestamp>("timestamp"),
      field<&MintInfo::authority>("authority"),
  };
  // clang-format on
};

template <>
struct Record<CertificateLocation> {
  static constexpr std::string_view name = "CertificateLocation";
  static constexpr auto fields = std::tuple{
      field<&CertificateLocation::spine>("spine"),
      field<&CertificateLocation::entry>("entry"),
      field<&CertificateLocation::index>("index"),
  };
};

template <>
struct Record<RevocationReason::Superseded> {
  static constexpr auto fields =
      std::tuple{field<&RevocationReason::Superseded::replacement>("replacement")};
};
template <>
struct Record<RevocationReason::Administrative> {
  static constexpr auto fields =
      std::tuple{field<&RevocationReason::Administrative::reason>("reason")};
};
template <>
struct Enum<RevocationReason> {
  static constexpr std::string_view name = "RevocationReason";
  // The entries line up by index with the alternatives of RevocationReason::value. Unit variants
  // pair with the fieldless structs, and struct variants pair with the two given a Record above.
  static constexpr std::array variants = {
      unit_variant("Fraud"), unit_variant("TermsViolation"), struct_variant("Superseded"),
      struct_variant("Administrative"), unit_variant("OwnerRequest")};
};

template <>
struct Record<CertificateState::Loaned> {
  static constexpr auto fields =
      std::tuple{field<&CertificateState::Loaned::loan_entry>("loan_entry")};
};
template <>
struct Record<CertificateState::PendingTransfer> {
  using T = CertificateState::PendingTransfer;
  static constexpr auto fields = std::tuple{
      field<&T::transfer_entry>("transfer_entry"),
      field<&T::to>("to"),
  };
};
template <>
struct Record<CertificateState::Revoked> {
  using T = CertificateState::Revoked;
  static constexpr auto fields = std::tuple{
      field<&T::revoke_entry>("revoke_entry"),
      field<&T::reason>("reason"),
  };
};
template <>
struct Record<CertificateState::Expired> {
  static constexpr auto fields =
      std::tuple{field<&CertificateState::Expired::expired_at>("expired_at")};
};
template <>
struct Enum<CertificateState> {
  static constexpr std::string_view name = "CertificateState";
  // Active is the only unit form here. The four others take their fields from the Records above.
  static constexpr std::array variants = {unit_variant("Active"), struct_variant("Loaned"),
                                          struct_variant("PendingTransfer"),
                                          struct_variant("Revoked"), struct_variant("Expired")};
};

template <>
struct Record<Certificate> {
  static constexpr std::string_view name = "Certificate";
  // The text writer emits these thirteen members in this order, and the value writer emits them
  // sorted by name.
  static constexpr auto fields = std::tuple{
      field<&Certificate::id>("id"),
      field<&Certificate::cert_type>("cert_type"),
      field<&Certificate::version>("version"),
      field<&Certificate::owner>("owner"),
      field<&Certificate::holder>("holder"),
      field<&Certificate::mint_info>("mint_info"),
      field<&Certificate::current_location>("current_location"),
      field<&Certificate::state>("state"),
      field<&Certificate::transfer_count>("transfer_count"),
      field<&Certificate::active_loan>("active_loan"),
      field<&Certificate::metadata>("metadata"),
      field<&Certificate::created_at>("created_at"),
      field<&Certificate::updated_at>("updated_at"),
  };
};

// Compiled once, in certificate.cpp and certificate_parts.cpp.
extern template struct ValueCodec<LoanTerms>;
extern template struct ValueCodec<CertificateMetadata>;
extern template struct ValueCodec<RelendingLink>;
extern template struct ValueCodec<RelendingChain>;
extern template struct ValueCodec<ActiveLoan>;
extern template struct ValueCodec<MintAuthority>;
extern template struct ValueCodec<MintInfo>;
extern template struct ValueCodec<CertificateLocation>;
extern template struct ValueCodec<RevocationReason>;
extern template struct ValueCodec<CertificateState>;
extern template struct ValueCodec<Certificate>;

}  // namespace kelvarn::core::json
