#pragma once
// A certificate's past, rebuilt from its certificate entries: one record per
// period of ownership and one per loan. Beside it, the relending chain of an
// active loan: who holds a lent certificate, and cutting the chain back when a
// borrower returns it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json/codecs.hpp"
#include "core/storage/memory_storage.hpp"
#include "core/types/certificate.hpp"
#include "core/types/entry.hpp"
#include "core/types/waypoint.hpp"

namespace kelvarn::core {

// How an owner obtained the certificate. The history builds only Mint and
// Transfer; the other kinds exist in the record form.
struct Acquisition {
  struct Mint {
    friend bool operator==(const Mint&, const Mint&) = default;
  };
  struct Transfer {
    Did from;
    friend bool operator==(const Transfer&, const Transfer&) = default;
  };
  struct Inherited {
    Did from;
    friend bool operator==(const Inherited&, const Inherited&) = default;
  };
  struct LoanReturn {
    Did borrower;
    friend bool operator==(const LoanReturn&, const LoanReturn&) = default;
  };
  std::variant<Mint, Transfer, Inherited, LoanReturn> value;
  friend bool operator==(const Acquisition&, const Acquisition&) = default;
};

// One period during which one DID owned the certificate.
struct OwnershipRecord {
  Did owner;
  Hash32 entry{};                      // the entry that began the period
  Uuid spine;                          // the spine holding that entry
  std::uint64_t from = 0;              // nanoseconds since the Unix epoch
  std::optional<std::uint64_t> until;  // none while the period lasts
  Acquisition acquisition;
  friend bool operator==(const OwnershipRecord&, const OwnershipRecord&) = default;
};

// One loan of the certificate.
struct LoanRecord {
  Hash32 loan_entry{};
  Did lender;
  Did borrower;
  LoanTerms terms;
  std::uint64_t started_at = 0;           // nanoseconds since the Unix epoch
  std::optional<std::uint64_t> ended_at;  // none while the loan is open
  std::optional<Hash32> return_entry;
  std::optional<UsageSummary> usage_summary;
  friend bool operator==(const LoanRecord&, const LoanRecord&) = default;
};

struct CertificateHistory {
  Certificate certificate;
  std::vector<OwnershipRecord> ownership_records;  // in entry order
  std::vector<LoanRecord> loan_records;            // in loan-entry order
  friend bool operator==(const CertificateHistory&, const CertificateHistory&) = default;
};

// Rebuilds the history from the certificate's entries, in the given order.
// Mints and transfers open ownership periods (a transfer closes the open one);
// loans open loan records and returns close them, matched by loan-entry hash.
// An entry whose hash cannot be computed is recorded under the all-zero hash;
// a return with no earlier loan entry, and entries of other kinds, change
// nothing. Never fails.
CertificateHistory certificate_history_records(const Certificate& certificate,
                                               std::span<const Entry> entries);
CertificateHistory certificate_history_records(const Certificate& certificate,
                                               std::span<const EntryPtr> entries);

// A stored certificate with its entries: the mint, transfer, loan and return
// entries about it among the first `height` entries of the spine that the
// store keeps with it, in spine order.
struct CertificateEntries {
  Certificate certificate;
  Uuid spine_id;
  std::vector<EntryPtr> entries;
};
// CertificateNotFound when no certificate has the id, SpineNotFound when its
// spine is not stored.
Result<CertificateEntries> load_certificate_entries(const MemoryStorage& store, Uuid cert_id);

// The stored certificate's history: its mint, transfer, loan and return
// entries among the first `height` entries stored for the spine the store
// keeps with the certificate. CertificateNotFound when no certificate has the
// id, SpineNotFound when that spine is not stored.
Result<CertificateHistory> load_certificate_history(const MemoryStorage& store, Uuid cert_id);

// A chain holding one link.
RelendingChain new_relending_link(Did borrower, const Hash32& loan_entry);

// Whether some link's borrower is exactly `did` (byte for byte).
bool did_in_list(std::span<const RelendingLink> links, std::string_view did);

// The loan entry of the returner's link, or LoanTermsViolation "returner not
// in relending chain" when there is none.
Result<Hash32> relending_chain_error(const std::optional<Hash32>& loan_entry);
// The same, with only the error's text, for callers that build the error kind
// themselves.
std::expected<Hash32, std::string> relending_chain_error_text(
    const std::optional<Hash32>& loan_entry);

// Cuts the chain back at the first link whose borrower is `borrower`: that
// link and every later one are removed, and their loan entries returned in
// chain order. LoanTermsViolation "borrower {} not in relending chain" when no
// link names the borrower; the chain is then unchanged.
Result<std::vector<Hash32>> check_relending_chain(RelendingChain& chain, std::string_view borrower);

// Gives a lent certificate back on behalf of `returner`, a borrower of its
// relending chain (the loan's own borrower when it has none): the first link
// naming the returner is cut with every later one. When links remain, the loan
// goes on with the last remaining borrower as borrower and holder (state,
// loan entry, terms and times unchanged); when none remain, the certificate is
// Active again with no holder and no loan. Returns the loan entry of the
// returner's link, which the return entry names. InvalidEntryType "certificate
// not loaned" when it is not Loaned or has no active loan, LoanTermsViolation
// "returner not in relending chain"; the certificate is then unchanged.
Result<Hash32> return_certificate(Certificate& cert, std::string_view returner);

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct Record<Acquisition::Transfer> {
  static constexpr auto fields = std::tuple{field<&Acquisition::Transfer::from>("from")};
};
template <>
struct Record<Acquisition::Inherited> {
  static constexpr auto fields = std::tuple{field<&Acquisition::Inherited::from>("from")};
};
template <>
struct Record<Acquisition::LoanReturn> {
  static constexpr auto fields = std::tuple{field<&Acquisition::LoanReturn::borrower>("borrower")};
};
template <>
struct Enum<Acquisition> {
  static constexpr std::string_view name = "Acquisition";
  static constexpr std::array variants = {unit_variant("Mint"), struct_variant("Transfer"),
                                          struct_variant("Inherited"),
                                          struct_variant("LoanReturn")};
};

template <>
struct Record<OwnershipRecord> {
  static constexpr std::string_view name = "OwnershipRecord";
  static constexpr auto fields = std::tuple{
      field<&OwnershipRecord::owner>("owner"), field<&OwnershipRecord::entry>("entry"),
      field<&OwnershipRecord::spine>("spine"), field<&OwnershipRecord::from>("from"),
      field<&OwnershipRecord::until>("until"), field<&OwnershipRecord::acquisition>("acquisition"),
  };
};

// An open loan writes null for its end and return entry but leaves the usage
// summary out.
template <>
struct Record<LoanRecord> {
  static constexpr std::string_view name = "LoanRecord";
  static constexpr auto fields = std::tuple{
      field<&LoanRecord::loan_entry>("loan_entry"),
      field<&LoanRecord::lender>("lender"),
      field<&LoanRecord::borrower>("borrower"),
      field<&LoanRecord::terms>("terms"),
      field<&LoanRecord::started_at>("started_at"),
      field<&LoanRecord::ended_at>("ended_at"),
      field<&LoanRecord::return_entry>("return_entry"),
      field<&LoanRecord::usage_summary>("usage_summary").defaulted().skip_if_none(),
  };
};

template <>
struct Record<CertificateHistory> {
  static constexpr std::string_view name = "CertificateHistory";
  static constexpr auto fields = std::tuple{
      field<&CertificateHistory::certificate>("certificate"),
      field<&CertificateHistory::ownership_records>("ownership_records"),
      field<&CertificateHistory::loan_records>("loan_records"),
  };
};

// Compiled once, in certificate_history.cpp.
extern template struct ValueCodec<Acquisition>;
extern template struct ValueCodec<OwnershipRecord>;
extern template struct ValueCodec<LoanRecord>;
extern template struct ValueCodec<CertificateHistory>;

}  // namespace kelvarn::core::json
