/*
 * Rebuilds a certificate's history by passing its entries, in order, through a builder. The
 * builder turns mint and transfer entries into ownership periods, and loan and return entries into
 * loan records. Each return is paired with its loan through a map from loan-entry hash to record
 * position. The store loaders pick the certificate's own entries out of its stored spine and feed
 * them to that builder. return_certificate cuts a copy of the active loan's relending chain and
 * writes back only after the returner's link is found.
 */
#include "core/service/certificate_history.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/json/record_impl.hpp"

namespace kelvarn::core {

namespace {

// One shared text, so relending_chain_error, its text variant and return_certificate all report
// the same message.
constexpr std::string_view kReturnerNotInChain = "returner not in relending chain";

// The entry's hash; the all-zero hash when it cannot be computed.
Hash32 history_hash(const Entry& e) {
  if (e.hash_cache) return *e.hash_cache;
  auto h = e.compute_hash();
  return h ? *h : Hash32{};
}

// The result depends on the order of add calls. take moves the result out, so it is called once,
// after the last add.
class HistoryBuilder {
 public:
  explicit HistoryBuilder(const Certificate& certificate) { out_.certificate = certificate; }

  void add(const Entry& e) {
    const EntryType& t = e.entry_type;
    if (const auto* mint = t.get_if<EntryType::CertificateMint>()) {
      // A mint opens a period without closing any earlier one, so a second mint leaves two open
      // periods.
      out_.ownership_records.push_back(OwnershipRecord{mint->initial_owner, history_hash(e),
                                                       e.spine_id, e.timestamp, std::nullopt,
                                                       Acquisition{Acquisition::Mint{}}});
    } else if (const auto* transfer = t.get_if<EntryType::CertificateTransfer>()) {
      // A transfer ends the period it follows, unless that one has ended already.
      auto& owners = out_.ownership_records;
      if (!owners.empty() && !owners.back().until) owners.back().until = e.timestamp;
      owners.push_back(OwnershipRecord{transfer->to, history_hash(e), e.spine_id, e.timestamp,
                                       std::nullopt,
                                       Acquisition{Acquisition::Transfer{transfer->from}}});
    } else if (const auto* loan = t.get_if<EntryType::CertificateLoan>()) {
      LoanRecord record;
      record.loan_entry = history_hash(e);
      record.lender = loan->lender;
      record.borrower = loan->borrower;
      record.terms.duration_secs = loan->duration_secs;
      record.terms.auto_return = loan->auto_return;
      record.started_at = e.timestamp;
      // A loan entry seen twice is matched to its later record.
      loans_.insert_or_assign(record.loan_entry, out_.loan_records.size());
      out_.loan_records.push_back(std::move(record));
    } else if (const auto* ret = t.get_if<EntryType::CertificateReturn>()) {
      auto it = loans_.find(ret->loan_entry);
      // Only loans added before this return are in the map, so a return listed ahead of its loan
      // is dropped.
      if (it == loans_.end()) return;
      LoanRecord& record = out_.loan_records[it->second];
      record.ended_at = e.timestamp;
      record.return_entry = history_hash(e);
      // Cleared first, so a later return without a summary does not keep an earlier return's
      // summary.
      record.usage_summary.reset();
      if (ret->usage_summary) record.usage_summary = ret->usage_summary->get();
    }
  }

  CertificateHistory take() { return std::move(out_); }

 private:
  CertificateHistory out_;
  std::map<Hash32, std::size_t> loans_;  // loan-entry hash -> position in loan_records
};

// Only the four certificate entry kinds carry a certificate id; any other kind belongs to no
// certificate's history.
bool is_history_entry_of(const Entry& e, const Uuid& cert_id) {
  const EntryType& t = e.entry_type;
  if (const auto* k = t.get_if<EntryType::CertificateMint>()) return k->cert_id == cert_id;
  if (const auto* k = t.get_if<EntryType::CertificateTransfer>()) return k->cert_id == cert_id;
  if (const auto* k = t.get_if<EntryType::CertificateLoan>()) return k->cert_id == cert_id;
  if (const auto* k = t.get_if<EntryType::CertificateReturn>()) return k->cert_id == cert_id;
  return false;
}

}  // namespace

CertificateHistory certificate_history_records(const Certificate& certificate,
                                               std::span<const Entry> entries) {
  HistoryBuilder b(certificate);
  for (const Entry& e : entries) b.add(e);
  return b.take();
}

CertificateHistory certificate_history_records(const Certificate& certificate,
                                               std::span<const EntryPtr> entries) {
  HistoryBuilder b(certificate);
  for (const EntryPtr& e : entries) b.add(*e);
  return b.take();
}

Result<CertificateEntries> load_certificate_entries(const MemoryStorage& store, Uuid cert_id) {
  auto stored = store.get_certificate(cert_id);
  if (!stored) return std::unexpected(KelvarnError::certificate_not_found(cert_id));
  CertificateEntries out{std::move(stored->first), stored->second, {}};
  // Filtered in place: only the certificate's own entries are copied out.
  auto collect = [&](const Spine& spine) {
    // Reads neither past the stored height nor past the stored list: height 6 with 7 entries
    // stored reads indices 0 to 5 and leaves the seventh out.
    const std::uint64_t end = std::min<std::uint64_t>(spine.height, spine.entries.size());
    for (std::uint64_t k = 0; k < end; ++k) {
      const EntryPtr& e = spine.entries[static_cast<std::size_t>(k)];
      if (e && is_history_entry_of(*e, cert_id)) out.entries.push_back(e);
    }
    return true;
  };
  // The certificate lookup came first, so an unknown id never reaches this point; a spine the
  // store lacks becomes SpineNotFound with the id taken from the certificate record.
  const bool found = store.read_spine(out.spine_id, collect).has_value();
  if (!found) return std::unexpected(KelvarnError::spine_not_found(out.spine_id));
  return out;
}

Result<CertificateHistory> load_certificate_history(const MemoryStorage& store, Uuid cert_id) {
  auto loaded = load_certificate_entries(store, cert_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return certificate_history_records(loaded->certificate, loaded->entries);
}

RelendingChain new_relending_link(Did borrower, const Hash32& loan_entry) {
  RelendingChain chain;
  chain.links.push_back(RelendingLink{std::move(borrower), loan_entry});
  return chain;
}

bool did_in_list(std::span<const RelendingLink> links, std::string_view did) {
  return std::ranges::any_of(links,
                             [&](const RelendingLink& l) { return l.borrower.view() == did; });
}

Result<Hash32> relending_chain_error(const std::optional<Hash32>& loan_entry) {
  if (!loan_entry)
    return std::unexpected(KelvarnError::loan_terms_violation(std::string(kReturnerNotInChain)));
  return *loan_entry;
}

std::expected<Hash32, std::string> relending_chain_error_text(
    const std::optional<Hash32>& loan_entry) {
  if (!loan_entry) return std::unexpected(std::string(kReturnerNotInChain));
  return *loan_entry;
}

Result<std::vector<Hash32>> check_relending_chain(RelendingChain& chain,
                                                  std::string_view borrower) {
  auto& links = chain.links;
  auto found = std::ranges::find_if(
      links, [&](const RelendingLink& l) { return l.borrower.view() == borrower; });
  if (found == links.end()) {
    return std::unexpected(KelvarnError::loan_terms_violation(
        fmt::format("borrower {} not in relending chain", borrower)));
  }
  std::vector<Hash32> removed;
  removed.reserve(static_cast<std::size_t>(links.end() - found));
  // Everything from the matched link to the end is copied out, then erased: cutting [a,b,c] at b
  // returns the hashes of b and c and leaves [a].
  for (auto it = found; it != links.end(); ++it) removed.push_back(it->loan_entry);
  links.erase(found, links.end());
  return removed;
}

Result<Hash32> return_certificate(Certificate& cert, std::string_view returner) {
  if (!std::holds_alternative<CertificateState::Loaned>(cert.state.value) || !cert.active_loan) {
    return std::unexpected(KelvarnError::invalid_entry_type("certificate not loaned"));
  }
  ActiveLoan& loan = *cert.active_loan;
  // Working on a copy means a refused return leaves the certificate as it was; the chain is
  // written back only when links remain after the cut.
  RelendingChain chain = loan.relending_chain ? *loan.relending_chain
                                              : new_relending_link(loan.borrower, loan.loan_entry);
  // Checked here so that an unknown returner gets the fixed returner message, not the
  // borrower-naming one from check_relending_chain.
  if (!did_in_list(chain.links, returner)) {
    return std::unexpected(KelvarnError::loan_terms_violation(std::string(kReturnerNotInChain)));
  }
  // The links cut off start with the returner's own, whose loan entry the
  // return entry names.
  auto cut = check_relending_chain(chain, returner);
  if (!cut) return std::unexpected(std::move(cut.error()));
  const Hash32 returned = cut->front();
  // An empty chain means the returner held the first link; the owner field is not touched on
  // either branch.
  if (chain.links.empty()) {
    cert.state.value = CertificateState::Active{};
    cert.holder.reset();
    cert.active_loan.reset();
  } else {
    // Taken before the chain is moved into the loan below.
    const Did borrower = chain.links.back().borrower;
    loan.borrower = borrower;
    loan.relending_chain = std::move(chain);
    cert.holder = borrower;
  }
  return returned;
}

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template struct ValueCodec<Acquisition>;
template struct ValueCodec<OwnershipRecord>;
template struct ValueCodec<LoanRecord>;
template struct ValueCodec<CertificateHistory>;

}  // namespace kelvarn::core::json
