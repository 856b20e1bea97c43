#include "api/service/entry_ops.hpp"

#include "core/json/record_impl.hpp"

#include <limits>
#include <string>
#include <utility>

#include "core/canonical/canonical.hpp"

namespace kelvarn::api {

namespace {

// Signs the entry as built and records the signature in its metadata; the
// entry's own signature field stays empty.
asio::awaitable<ApiResult<void>> sign_entry(Signer& signer, core::Entry& entry) {
  auto message = core::to_canonical_bytes(entry);
  if (!message) co_return std::unexpected(api_error_from_core(message.error()));
  auto signature = co_await signer.sign(std::move(*message));
  if (!signature) co_return std::unexpected(api_error_from_core(signature.error()));
  entry.metadata.insert_or_assign(std::string(kSignatureKey), std::move(signature->signature));
  entry.metadata.insert_or_assign(std::string(kSignatureAlgKey), "ed25519");
  co_return ApiResult<void>{};
}

}  // namespace

asio::awaitable<ApiResult<core::EntryPtr>> get_entry_by_hash(const KelvarnApiService& svc,
                                                             core::Hash32 entry_hash) {
  auto state = co_await svc.read_state();
  co_return state->store().get_entry(entry_hash);
}

asio::awaitable<ApiResult<AppendEntryResult>> entry_append(const KelvarnApiService& svc,
                                                           AppendEntryRequest req) {
  // Held until the answer is ready, the signer's call included.
  auto state = co_await svc.write_state();
  auto entry = state->build_entry(req.spine_id, std::move(req.entry_type));
  if (!entry) co_return std::unexpected(api_error_from_core(entry.error()));

  if (std::shared_ptr<Signer> signer = svc.signer()) {
    auto signed_ok = co_await sign_entry(*signer, *entry);
    if (!signed_ok) co_return std::unexpected(std::move(signed_ok.error()));
  }

  // The append checks that the entry carries the next index, so its index is
  // the spine's height less one after the append.
  const std::uint64_t index = entry->index;
  auto hash = state->append_entry(req.spine_id, std::move(*entry));
  if (!hash) co_return std::unexpected(api_error_from_core(hash.error()));
  co_return AppendEntryResult{*hash, index};
}

asio::awaitable<ApiResult<AppendEntryBatchResult>> entry_append_batch(const KelvarnApiService& svc,
                                                                      AppendEntryBatchRequest req) {
  auto state = co_await svc.write_state();
  // All or none: a refused entry stores nothing.
  auto appended = state->append_entry_types(req.spine_id, std::move(req.entries));
  if (!appended) co_return std::unexpected(api_error_from_core(appended.error()));
  const std::uint64_t n = appended->hashes.size();
  AppendEntryBatchResult result;
  result.results.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    result.results.push_back(AppendEntryResult{appended->hashes[i], appended->first_index + i});
  }
  result.count = n;
  co_return result;
}

asio::awaitable<ApiResult<GetEntryResult>> entry_get(const KelvarnApiService& svc,
                                                     GetEntryRequest req) {
  auto entry = co_await get_entry_by_hash(svc, req.entry_hash);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  GetEntryResult result;
  result.found = *entry != nullptr;
  result.entry = std::move(*entry);
  co_return result;
}

asio::awaitable<ApiResult<GetTipResult>> entry_get_tip(const KelvarnApiService& svc,
                                                       GetTipRequest req) {
  auto state = co_await svc.read_state();
  core::EntryPtr tip = state->get_tip(req.spine_id);
  if (!tip) co_return std::unexpected(ApiError::spine_not_found(req.spine_id.to_string()));
  auto height = state->store().read_spine(req.spine_id,
                                          [](const core::Spine& spine) { return spine.height; });
  if (!height) co_return std::unexpected(ApiError::spine_not_found(req.spine_id.to_string()));
  state.guard.release();

  auto hash = tip->compute_hash();
  if (!hash) co_return std::unexpected(api_error_from_core(hash.error()));
  co_return GetTipResult{*hash, std::move(tip), *height};
}

asio::awaitable<ApiResult<ListEntriesResult>> entry_list(const KelvarnApiService& svc,
                                                         ListEntriesRequest req) {
  const std::uint64_t limit = req.limit.value;
  // One more than asked for tells whether more follow.
  const std::uint64_t fetch =
      limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::vector<core::EntryPtr> entries;
  {
    auto state = co_await svc.read_state();
    entries = state->store().list_entries(req.spine_id, req.start, fetch);
  }
  ListEntriesResult result;
  result.has_more = entries.size() > limit;
  if (result.has_more) entries.resize(static_cast<std::size_t>(limit));
  result.count = entries.size();
  result.entries = std::move(entries);
  co_return result;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::AppendEntryResult>::write(Writer&, const api::AppendEntryResult&);
template void ValueCodec<api::AppendEntryBatchResult>::write(Writer&,
                                                             const api::AppendEntryBatchResult&);
template void ValueCodec<api::GetEntryResult>::write(Writer&, const api::GetEntryResult&);
template void ValueCodec<api::GetTipResult>::write(Writer&, const api::GetTipResult&);
template void ValueCodec<api::ListEntriesResult>::write(Writer&, const api::ListEntriesResult&);

}  // namespace kelvarn::core::json
