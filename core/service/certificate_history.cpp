#include "core/service/certificate_history.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/json/record_impl.hpp"

namespace kelvarn::core {

namespace {

constexpr std::string_view kReturnerNotInChain = "returner not in relending chain";

// The entry's hash; the all-zero hash when it cannot be computed.
Hash32 history_hash(const Entry& e) {
  if (e.hash_cache) return *e.hash_cache;
  auto h = e.compute_hash();
  return h ? *h : Hash32{};
}

class HistoryBuilder {
 public:
  explicit HistoryBuilder(const Certificate& certificate) { out_.certificate = certificate; }

  void add(const Entry& e) {
    const EntryType& t = e.entry_type;
    if (const auto* mint = t.get_if<EntryType::CertificateMint>()) {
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
      if (it == loans_.end()) return;
      LoanRecord& record = out_.loan_records[it->second];
      record.ended_at = e.timestamp;
      record.return_entry = history_hash(e);
      record.usage_summary.reset();
      if (ret->usage_summary) record.usage_summary = ret->usage_summary->get();
    }
  }

  CertificateHistory take() { return std::move(out_); }

 private:
  CertificateHistory out_;
  std::map<Hash32, std::size_t> loans_;  // loan-entry hash -> position in loan_records
};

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

Result<CertificateHistory> load_certificate_history(const MemoryStorage& store, Uuid cert_id) {
  auto stored = store.get_certificate(cert_id);
  if (!stored) return std::unexpected(KelvarnError::certificate_not_found(cert_id));
  const Uuid spine_id = stored->second;
  auto height = store.read_spine(spine_id, [](const Spine& spine) { return spine.height; });
  if (!height) return std::unexpected(KelvarnError::spine_not_found(spine_id));
  std::vector<EntryPtr> entries = store.list_entries(spine_id, 0, *height);
  std::erase_if(entries, [&](const EntryPtr& e) { return !is_history_entry_of(*e, cert_id); });
  return certificate_history_records(stored->first, entries);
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
  for (auto it = found; it != links.end(); ++it) removed.push_back(it->loan_entry);
  links.erase(found, links.end());
  return removed;
}

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template struct ValueCodec<Acquisition>;
template struct ValueCodec<OwnershipRecord>;
template struct ValueCodec<LoanRecord>;
template struct ValueCodec<CertificateHistory>;

}  // namespace kelvarn::core::json
