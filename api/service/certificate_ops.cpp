/*
 * Runs the certificate operations that the service's table exposes. Each change first appends one
 * entry to the certificate's home spine through append_to, then saves a rebuilt copy of the
 * certificate under that spine with save_certificate. The entry always comes first, so a refused
 * append leaves the stored certificate untouched. The queries only read storage.
 * kCertificateOperations ties each function to its JSON-RPC method, binary name, lock mode, tool,
 * cost and dependency, and certificate_operations hands that table out. The write functions of the
 * result codecs are instantiated at the end.
 */
#include "api/service/certificate_ops.hpp"

#include "api/service/operation_impl.hpp"
#include "api/service/reserved.hpp"
#include "core/json/record_impl.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "core/values/clock.hpp"

namespace kelvarn::api {

using core::Certificate;
using core::EntryType;
using core::KelvarnError;

namespace {

// Turns a core error into the ApiError that every ApiResult here carries, so each failure path can
// return it directly.
std::unexpected<ApiError> fail(const KelvarnError& e) {
  return std::unexpected(api_error_from_core(e));
}

// A certificate counts as lent exactly when its state variant holds Loaned; every other
// alternative counts as not lent.
bool is_loaned(const Certificate& c) {
  return std::holds_alternative<core::CertificateState::Loaned>(c.state.value);
}

// Where a certificate's new entry went.
struct Appended {
  // The appended entry's hash and its position on the spine; both go into a CertificateLocation,
  // and the hash also goes into the answer.
  core::Hash32 hash{};
  std::uint64_t index = 0;
};

// Builds the next entry of the spine with `type`, appends it and stores it
// (announced to the gossip publisher, when there is one). SpineNotFound,
// SpineSealed: nothing is stored.
core::Result<Appended> append_to(core::KelvarnService& ledger, core::Uuid spine_id,
                                 EntryType type) {
  auto entry = ledger.build_entry(spine_id, std::move(type));
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The index is read here because the entry is moved into append_entry on the next line and must
  // not be used after that.
  const std::uint64_t index = entry->index;
  auto hash = ledger.append_entry(spine_id, std::move(*entry));
  if (!hash) return std::unexpected(std::move(hash.error()));
  return Appended{*hash, index};
}

// The certificate minted by the entry `at` of `spine_id`.
Certificate minted(core::Uuid id, core::CertificateType cert_type, const core::Did& owner,
                   std::optional<core::CertificateMetadata> metadata, core::Uuid spine_id,
                   const Appended& at) {
  // MintInfo gets the owner, the home spine, the mint entry's hash, the current time in
  // nanoseconds and an empty optional.
  const core::MintInfo info{owner, spine_id, at.hash, core::now_nanos(), std::nullopt};
  Certificate cert = Certificate::create(id, std::move(cert_type), owner, info);
  // A new certificate is located at the entry that minted it. Metadata only replaces what create
  // set when the request carries some.
  cert.current_location = core::CertificateLocation{spine_id, at.hash, at.index};
  if (metadata) cert.metadata = std::move(*metadata);
  return cert;
}

// The stored certificate and its home spine, for a change that only its
// owner may make and only while it is not lent: CertificateNotFound, then
// NotCertificateOwner, then CertificateLoaned.
core::Result<std::pair<Certificate, core::Uuid>> owned_and_not_lent(
    const core::MemoryStorage& store, core::Uuid id, const core::Did& actor) {
  // Because of this order, a non-owner who names a lent certificate gets NotCertificateOwner
  // rather than CertificateLoaned. The pair holds a copy, which the callers change and save back.
  auto stored = store.get_certificate(id);
  if (!stored) return std::unexpected(KelvarnError::certificate_not_found(id));
  if (stored->first.owner != actor) return std::unexpected(KelvarnError::not_certificate_owner());
  if (is_loaned(stored->first)) return std::unexpected(KelvarnError::certificate_loaned(id));
  return std::move(*stored);
}

// The certificate after an entry about it was appended at `at` of its home
// spine: located there and updated at `now`.
void relocate(Certificate& cert, core::Uuid home, const Appended& at, std::uint64_t now) {
  // Each change after the mint moves the location to its own new entry. The time is passed in so
  // the loan can use the same value for updated_at, started_at and expires_at.
  cert.current_location = core::CertificateLocation{home, at.hash, at.index};
  cert.updated_at = now;
}

}  // namespace

ApiResult<MintCertificateResult> certificate_mint(const KelvarnApiService& svc,
                                                  MintCertificateRequest req) {
  // The permission check on the spine runs before anything is built; its error is already an
  // ApiError and passes through unchanged.
  if (auto allowed = check_caller_may_write(svc, req.spine_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  core::KelvarnService& ledger = svc.ledger();
  // The id is made before the append so that the mint entry can name it. The entry records the
  // certificate type as formatted text, and the certificate keeps the full value.
  const core::Uuid id = core::Uuid::new_v7();
  auto at = append_to(ledger, req.spine_id,
                      EntryType(EntryType::CertificateMint{
                          id, core::fmt_certificate_type(req.cert_type), req.owner}));
  // Reached only if the append was refused, for example by a missing or sealed spine; then no
  // certificate is saved and the new id is dropped.
  if (!at) return fail(at.error());
  ledger.store().save_certificate(
      minted(id, std::move(req.cert_type), req.owner, std::move(req.metadata), req.spine_id, *at),
      req.spine_id);
  return MintCertificateResult{id, at->hash};
}

ApiResult<MintCertificateBatchResult> certificate_mint_batch(const KelvarnApiService& svc,
                                                             MintCertificateBatchRequest req) {
  if (auto allowed = check_caller_may_write(svc, req.spine_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  MintCertificateBatchResult result;
  // This is checked after the permission check: an empty batch gets no results and count 0, and
  // nothing is appended.
  if (req.items.empty()) return result;
  core::KelvarnService& ledger = svc.ledger();
  std::vector<core::Uuid> ids;
  std::vector<EntryType> types;
  ids.reserve(req.items.size());
  types.reserve(req.items.size());
  for (const BatchMintItem& item : req.items) {
    // ids, types, req.items and the returned hashes stay parallel: position k in each one belongs
    // to item k.
    ids.push_back(core::Uuid::new_v7());
    types.emplace_back(EntryType::CertificateMint{
        ids.back(), core::fmt_certificate_type(item.cert_type), item.owner});
  }
  // All the mint entries or none: a spine that is missing or not active
  // refuses the first, and nothing is stored.
  auto appended = ledger.append_entry_types(req.spine_id, std::move(types));
  if (!appended) return fail(appended.error());
  result.results.reserve(req.items.size());
  for (std::size_t k = 0; k < req.items.size(); ++k) {
    // The batch's entries are consecutive from first_index. With first_index 10 and three items,
    // the items sit at 10, 11 and 12.
    const Appended at{appended->hashes[k], appended->first_index + k};
    // A mutable reference, so the item's type and metadata can be moved into its certificate; the
    // owner is copied.
    BatchMintItem& item = req.items[k];
    ledger.store().save_certificate(minted(ids[k], std::move(item.cert_type), item.owner,
                                           std::move(item.metadata), req.spine_id, at),
                                    req.spine_id);
    result.results.push_back(MintCertificateResult{ids[k], at.hash});
  }
  result.count = result.results.size();
  return result;
}

ApiResult<TransferCertificateResult> certificate_transfer(const KelvarnApiService& svc,
                                                          TransferCertificateRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  auto stored = owned_and_not_lent(ledger.store(), req.certificate_id, req.from);
  if (!stored) return fail(stored.error());
  // home comes from storage, not from the request, so the transfer entry always lands on the spine
  // the certificate was minted on.
  auto& [cert, home] = *stored;

  auto at =
      append_to(ledger, home,
                EntryType(EntryType::CertificateTransfer{req.certificate_id, req.from, req.to}));
  if (!at) return fail(at.error());
  // The copy is changed only after the append succeeds. Saving it then replaces the stored
  // certificate.
  cert.owner = std::move(req.to);
  ++cert.transfer_count;
  relocate(cert, home, *at, core::now_nanos());
  ledger.store().save_certificate(std::move(cert), home);
  return TransferCertificateResult{true, at->hash};
}

ApiResult<LoanCertificateResult> certificate_loan(const KelvarnApiService& svc,
                                                  LoanCertificateRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  auto stored = owned_and_not_lent(ledger.store(), req.certificate_id, req.lender);
  if (!stored) return fail(stored.error());
  auto& [cert, home] = *stored;

  auto at = append_to(
      ledger, home,
      EntryType(EntryType::CertificateLoan{req.certificate_id, req.lender, req.borrower,
                                           req.terms.duration_secs, req.terms.auto_return}));
  if (!at) return fail(at.error());
  // One timestamp serves the loan's start, its expiry and the certificate's updated_at. The
  // duration is read before the terms are moved into the loan.
  const std::uint64_t now = core::now_nanos();
  core::ActiveLoan loan;
  loan.loan_entry = at->hash;
  loan.borrower = req.borrower;
  loan.expires_at = core::loan_expires_at(now, req.terms.duration_secs);
  loan.terms = std::move(req.terms);
  loan.started_at = now;
  // The relending chain starts from a link built from the borrower and this loan entry's hash.
  loan.relending_chain = core::new_relending_link(req.borrower, at->hash);
  // The owner stays the same; the holder becomes the borrower. The borrower is moved here only
  // after the loan and its chain have copied it.
  cert.state.value = core::CertificateState::Loaned{at->hash};
  cert.holder = std::move(req.borrower);
  cert.active_loan = std::move(loan);
  relocate(cert, home, *at, now);
  ledger.store().save_certificate(std::move(cert), home);
  return LoanCertificateResult{true, at->hash};
}

ApiResult<ReturnCertificateResult> certificate_return(const KelvarnApiService& svc,
                                                      ReturnCertificateRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  // The owner check is skipped here, because the one returning is a borrower.
  // core::return_certificate checks the returner against the copy and yields the loan entry that
  // the return entry names. If the append fails, whatever it changed on the copy is dropped
  // unsaved.
  auto stored = ledger.store().get_certificate(req.certificate_id);
  if (!stored) return fail(KelvarnError::certificate_not_found(req.certificate_id));
  auto& [cert, home] = *stored;
  auto loan_entry = core::return_certificate(cert, req.returner.view());
  if (!loan_entry) return fail(loan_entry.error());
  auto at = append_to(
      ledger, home,
      EntryType(EntryType::CertificateReturn{req.certificate_id, *loan_entry, std::nullopt}));
  if (!at) return fail(at.error());
  relocate(cert, home, *at, core::now_nanos());
  ledger.store().save_certificate(std::move(cert), home);
  return ReturnCertificateResult{true, at->hash};
}

ApiResult<GetCertificateResult> certificate_get(const KelvarnApiService& svc,
                                                GetCertificateRequest req) {
  GetCertificateResult result;
  // An unknown id is not an error: the answer is found = false with no certificate.
  if (auto stored = svc.ledger().store().get_certificate(req.certificate_id)) {
    result.certificate = std::move(stored->first);
    result.found = true;
  }
  return result;
}

ApiResult<VerifyCertificateResult> certificate_verify(const KelvarnApiService& svc,
                                                      VerifyCertificateRequest req) {
  const core::MemoryStorage& store = svc.ledger().store();
  VerifyCertificateResult result;
  auto stored = store.get_certificate(req.certificate_id);
  // An unknown id gives exists = false, valid = false and no checks passed.
  if (!stored) return result;
  const auto& [cert, home] = *stored;
  auto& passed = result.checks_passed;
  passed.emplace_back("Exists");
  // The callback is used only to learn whether the home spine can be read.
  const bool spine_exists =
      store.read_spine(home, [](const core::Spine&) { return true; }).has_value();
  if (spine_exists) passed.emplace_back("SpineExists");
  bool mint_valid = false;
  bool owner_consistent = false;
  const core::EntryPtr mint = store.get_entry(cert.mint_info.entry);
  if (mint) {
    passed.emplace_back("MintEntryExists");
    // If the mint entry is not a CertificateMint, MintEntryExists has passed but both flags stay
    // false, so ChainValid cannot pass.
    if (const auto* m = mint->entry_type.get_if<EntryType::CertificateMint>()) {
      mint_valid = m->cert_id == req.certificate_id;
      if (mint_valid) passed.emplace_back("MintEntryValid");
      owner_consistent = m->initial_owner == cert.mint_info.minter;
      if (owner_consistent) passed.emplace_back("OwnerConsistent");
    }
  }
  // ChainValid needs every earlier check plus an entry at the current location. For example, if
  // only the home spine is missing, the checks are Exists, MintEntryExists, MintEntryValid and
  // OwnerConsistent, with exists true and valid false.
  if (store.get_entry(cert.current_location.entry) && spine_exists && mint && mint_valid &&
      owner_consistent) {
    passed.emplace_back("ChainValid");
    result.valid = true;
  }
  result.exists = true;
  return result;
}

ApiResult<CertificateLifecycleResult> certificate_lifecycle(const KelvarnApiService& svc,
                                                            CertificateLifecycleRequest req) {
  // A failed load passes its error through. count is taken before the entries are moved out; read
  // afterwards it would see the emptied vector.
  auto loaded = core::load_certificate_entries(svc.ledger().store(), req.certificate_id);
  if (!loaded) return fail(loaded.error());
  CertificateLifecycleResult result;
  result.count = loaded->entries.size();
  result.entries = std::move(loaded->entries);
  return result;
}

ApiResult<core::CertificateHistory> certificate_history(const KelvarnApiService& svc,
                                                        CertificateHistoryRequest req) {
  // Errors from rebuilding the history are converted with fail.
  auto history = core::load_certificate_history(svc.ledger().store(), req.certificate_id);
  if (!history) return fail(history.error());
  return std::move(*history);
}

// A batch mint's answer holds one result per item.
std::size_t request_batch_items(const MintCertificateBatchRequest& req) {
  // The answer holds as many results as the request has items.
  return req.items.size();
}
std::size_t largest_batch_answer_item(const MintCertificateBatchRequest&) {
  // Every item's answer has the same shape, so the request is not looked at. One result with a
  // fresh id and longest_hash is measured once, on the first call; the language runs a local
  // static's initializer only once, even when calls overlap.
  static const std::size_t size =
      answer_item_text(MintCertificateResult{core::Uuid::new_v7(), longest_hash()});
  return size;
}

namespace {

// The four changes and the batch mint take the lock in Write mode; the queries take it in Read
// mode. Binary names are listed in the order of these rows, so moving a row changes that list.
// Each depends_on has to name a served method. The batch mint, verify, lifecycle and history rows
// declare no cost and no dependency.
constexpr OperationRow kCertificateOperations[] = {
    operation<&certificate_mint>({.method = "certificate.mint",
                                  .rpc_name = "MintCertificate",
                                  .mode = LockMode::Write,
                                  .tool = core::tools::named("certificate_mint"),
                                  .cost = core::CostEstimate{2, "low", 8192},
                                  .depends_on = "spine.create"}),
    operation<&certificate_transfer>({.method = "certificate.transfer",
                                      .rpc_name = "TransferCertificate",
                                      .mode = LockMode::Write,
                                      .tool = core::tools::named("certificate_transfer"),
                                      .cost = core::CostEstimate{2, "low", 4096},
                                      .depends_on = "certificate.mint"}),
    operation<&certificate_loan>({.method = "certificate.loan",
                                  .rpc_name = "LoanCertificate",
                                  .mode = LockMode::Write,
                                  .tool = core::tools::named("certificate_loan"),
                                  .cost = core::CostEstimate{2, "low", 4096},
                                  .depends_on = "certificate.mint"}),
    operation<&certificate_return>({.method = "certificate.return",
                                    .rpc_name = "ReturnCertificate",
                                    .mode = LockMode::Write,
                                    .tool = core::tools::named("certificate_return"),
                                    .cost = core::CostEstimate{2, "low", 4096},
                                    .depends_on = "certificate.loan"}),
    operation<&certificate_mint_batch>({.method = "certificate.mint_batch",
                                        .rpc_name = "MintCertificateBatch",
                                        .mode = LockMode::Write,
                                        .tool = core::tools::named("certificate_mint_batch")}),
    operation<&certificate_get>({.method = "certificate.get",
                                 .rpc_name = "GetCertificate",
                                 .mode = LockMode::Read,
                                 .tool = core::tools::named("certificate_get"),
                                 .cost = core::CostEstimate{1, "low", 2048}}),
    operation<&certificate_verify>({.method = "certificate.verify",
                                    .rpc_name = "VerifyCertificate",
                                    .mode = LockMode::Read,
                                    .tool = core::tools::named("certificate_verify")}),
    operation<&certificate_lifecycle>({.method = "certificate.lifecycle",
                                       .rpc_name = "CertificateLifecycle",
                                       .mode = LockMode::Read,
                                       .tool = core::tools::named("certificate_lifecycle")}),
    operation<&certificate_history>({.method = "certificate.history",
                                     .rpc_name = "CertificateHistory",
                                     .mode = LockMode::Read,
                                     .tool = core::tools::named("certificate_history")}),
};

}  // namespace

// The table is a namespace-scope constant, so the span stays valid for the whole program.
std::span<const OperationRow> certificate_operations() {
  return kCertificateOperations;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::MintCertificateResult>::write(Writer&,
                                                            const api::MintCertificateResult&);
// Each of these lines compiles the write member that the header's extern template declarations
// tell other files not to compile for themselves.
template void ValueCodec<api::MintCertificateBatchResult>::write(
    Writer&, const api::MintCertificateBatchResult&);
template void ValueCodec<api::TransferCertificateResult>::write(
    Writer&, const api::TransferCertificateResult&);
template void ValueCodec<api::LoanCertificateResult>::write(Writer&,
                                                            const api::LoanCertificateResult&);
template void ValueCodec<api::ReturnCertificateResult>::write(Writer&,
                                                              const api::ReturnCertificateResult&);
template void ValueCodec<api::GetCertificateResult>::write(Writer&,
                                                           const api::GetCertificateResult&);
template void ValueCodec<api::VerifyCertificateResult>::write(Writer&,
                                                              const api::VerifyCertificateResult&);
template void ValueCodec<api::CertificateLifecycleResult>::write(
    Writer&, const api::CertificateLifecycleResult&);

}  // namespace kelvarn::core::json
