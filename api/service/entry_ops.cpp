/*
 * Implements the entry operations over the ledger service and registers them as rows that the
 * front ends dispatch by method name. The write operations first check that the caller may write
 * the spine, then go through the ledger: a single append builds the entry, lets the service's
 * signer sign it if one is set, and appends it; a batch hands every entry type to the ledger in
 * one call. The read operations go straight to the store. The rows bind each function to its
 * method name, RPC name, lock mode and cost, and the JSON writers for the result records are
 * compiled here once.
 */
#include "api/service/entry_ops.hpp"

#include "api/service/operation_impl.hpp"
#include "api/service/reserved.hpp"
#include "core/json/record_impl.hpp"

#include <limits>
#include <string>
#include <utility>

#include "api/service/entry_signing.hpp"

namespace kelvarn::api {

// A plain store lookup by hash with no spine filter, so an entry of any spine is found; a hash the
// store lacks gives null.
core::EntryPtr get_entry_by_hash(const KelvarnApiService& svc, core::Hash32 entry_hash) {
  return svc.ledger().store().get_entry(entry_hash);
}

// The service and request are taken by value, so they live in the coroutine frame across the
// co_await on the signer.
asio::awaitable<ApiResult<AppendEntryResult>> entry_append(KelvarnApiService svc,
                                                           AppendEntryRequest req) {
  // Permission is checked before anything is built, so a refused caller leaves the ledger
  // untouched.
  if (auto allowed = check_caller_may_write(svc, req.spine_id); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  core::KelvarnService& ledger = svc.ledger();
  // Only the spine and the entry type go to the ledger; the request's committer and payload are
  // never passed on, which is why the stored entry is committed by the spine's owner and carries
  // no payload.
  auto entry = ledger.build_entry(req.spine_id, std::move(req.entry_type));
  if (!entry) co_return std::unexpected(api_error_from_core(entry.error()));

  // The signer's call runs under the write lock like the rest.
  if (std::shared_ptr<Signer> signer = svc.signer()) {
    // Signing changes the entry's metadata before the append, so the hash the append computes
    // covers the signature; a failure returns here, before anything is stored.
    auto signed_ok = co_await sign_entry(*signer, *entry);
    if (!signed_ok) co_return std::unexpected(std::move(signed_ok.error()));
  }

  // The append checks that the entry carries the next index, so its index is
  // the spine's height less one after the append.
  const std::uint64_t index = entry->index;
  // The index is read on the line above because *entry is moved from here.
  auto hash = ledger.append_entry(req.spine_id, std::move(*entry));
  if (!hash) co_return std::unexpected(api_error_from_core(hash.error()));
  co_return AppendEntryResult{*hash, index};
}

ApiResult<AppendEntryBatchResult> entry_append_batch(const KelvarnApiService& svc,
                                                     AppendEntryBatchRequest req) {
  // The same check as a single append; with an empty list it still refuses an unknown spine.
  if (auto allowed = check_caller_may_write(svc, req.spine_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // All or none: a refused entry stores nothing.
  auto appended = svc.ledger().append_entry_types(req.spine_id, std::move(req.entries));
  if (!appended) return std::unexpected(api_error_from_core(appended.error()));
  // Result i gets index first_index + i; for example, on a spine of height 5, three entry types
  // give indexes 5, 6 and 7 beside their hashes in the same order.
  const std::uint64_t n = appended->hashes.size();
  AppendEntryBatchResult result;
  result.results.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    result.results.push_back(AppendEntryResult{appended->hashes[i], appended->first_index + i});
  }
  result.count = n;
  return result;
}

ApiResult<GetEntryResult> entry_get(const KelvarnApiService& svc, GetEntryRequest req) {
  GetEntryResult result;
  // Only the hash is used; the request's spine does not limit the search.
  result.entry = get_entry_by_hash(svc, req.entry_hash);
  // An unknown hash is a successful answer with found false, not an error.
  result.found = result.entry != nullptr;
  return result;
}

ApiResult<GetTipResult> entry_get_tip(const KelvarnApiService& svc, GetTipRequest req) {
  core::KelvarnService& ledger = svc.ledger();
  // A null tip means the spine is unknown.
  core::EntryPtr tip = ledger.get_tip(req.spine_id);
  if (!tip) return std::unexpected(ApiError::spine_not_found(req.spine_id.to_string()));
  // The height is read in a second lookup; for a fresh spine it is 1, with the genesis entry at
  // index 0 as its tip.
  auto height = ledger.store().read_spine(req.spine_id,
                                          [](const core::Spine& spine) { return spine.height; });
  if (!height) return std::unexpected(ApiError::spine_not_found(req.spine_id.to_string()));
  // Stored entries carry their hash.
  auto hash = tip->known_hash();
  // A failure to produce the tip's hash is passed on as an error.
  if (!hash) return std::unexpected(api_error_from_core(hash.error()));
  return GetTipResult{*hash, std::move(tip), *height};
}

ApiResult<ListEntriesResult> entry_list(const KelvarnApiService& svc, ListEntriesRequest req) {
  // The requested limit, possibly zero or the largest uint64.
  const std::uint64_t limit = req.limit.value;
  // One more than asked for tells whether more follow.
  const std::uint64_t fetch =
      limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::vector<core::EntryPtr> entries =
      svc.ledger().store().list_entries(req.spine_id, req.start, fetch);
  ListEntriesResult result;
  // Only the extra entry can make the size exceed the limit: limit 2 fetches up to 3, and three
  // entries give has_more true, trimmed back to 2; limit 0 with any entry gives an empty list with
  // has_more true.
  result.has_more = entries.size() > limit;
  // The cast cannot lose value, since the vector's size already exceeds the limit.
  if (result.has_more) entries.resize(static_cast<std::size_t>(limit));
  result.count = entries.size();
  result.entries = std::move(entries);
  return result;
}

// A batch's answer holds one result per entry.
std::size_t request_batch_items(const AppendEntryBatchRequest& req) {
  return req.entries.size();
}
// The request is ignored: the bound is the text size of one result built from longest_hash() and
// the largest uint64 index, computed on the first call and kept in a static.
std::size_t largest_batch_answer_item(const AppendEntryBatchRequest&) {
  static const std::size_t size = answer_item_text(
      AppendEntryResult{longest_hash(), std::numeric_limits<std::uint64_t>::max()});
  return size;
}

namespace {

// One row per entry operation, in the form operation<> takes; the two appends take the write lock
// and the three reads the read lock, and only entry.append names a dependency.
constexpr OperationRow kEntryOperations[] = {
    operation<&entry_append>({.method = "entry.append",
                              .rpc_name = "AppendEntry",
                              .mode = LockMode::Write,
                              .tool = core::tools::named("entry_append"),
                              .cost = core::CostEstimate{2, "low", 8192},
                              .depends_on = "spine.create"}),
    operation<&entry_append_batch>({.method = "entry.append_batch",
                                    .rpc_name = "AppendEntryBatch",
                                    .mode = LockMode::Write,
                                    .tool = core::tools::named("entry_append_batch")}),
    operation<&entry_get>({.method = "entry.get",
                           .rpc_name = "GetEntry",
                           .mode = LockMode::Read,
                           .tool = core::tools::named("entry_get"),
                           .cost = core::CostEstimate{1, "low", 4096}}),
    operation<&entry_get_tip>({.method = "entry.get_tip",
                               .rpc_name = "GetTip",
                               .mode = LockMode::Read,
                               .tool = core::tools::named("entry_get_tip"),
                               .cost = core::CostEstimate{1, "low", 4096}}),
    operation<&entry_list>({.method = "entry.list",
                            .rpc_name = "ListEntries",
                            .mode = LockMode::Read,
                            .tool = core::tools::named("entry_list"),
                            .cost = core::CostEstimate{5, "low", 32768}}),
};

}  // namespace

// The span views a namespace-scope array, so it stays valid for the whole program.
std::span<const OperationRow> entry_operations() {
  return kEntryOperations;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::AppendEntryResult>::write(Writer&, const api::AppendEntryResult&);
// These explicit instantiations match the extern template declarations in the header; only the
// write side is instantiated.
template void ValueCodec<api::AppendEntryBatchResult>::write(Writer&,
                                                             const api::AppendEntryBatchResult&);
template void ValueCodec<api::GetEntryResult>::write(Writer&, const api::GetEntryResult&);
template void ValueCodec<api::GetTipResult>::write(Writer&, const api::GetTipResult&);
template void ValueCodec<api::ListEntriesResult>::write(Writer&, const api::ListEntriesResult&);

}  // namespace kelvarn::core::json
