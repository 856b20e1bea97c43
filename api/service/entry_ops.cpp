#include "api/service/entry_ops.hpp"

#include "core/json/record_impl.hpp"

#include <limits>
#include <string>
#include <utility>

#include "core/canonical/canonical.hpp"

namespace kelvarn::api {

using core::KelvarnError;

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
  co_return co_await state->store().get_entry(entry_hash);
}

asio::awaitable<ApiResult<AppendEntryResult>> entry_append(const KelvarnApiService& svc,
                                                           AppendEntryRequest req) {
  // Held until the answer is ready, the signer's call included.
  auto state = co_await svc.write_state();
  auto entry = co_await state->build_entry(req.spine_id, std::move(req.entry_type));
  if (!entry) co_return std::unexpected(api_error_from_core(entry.error()));

  if (std::shared_ptr<Signer> signer = svc.signer()) {
    auto signed_ok = co_await sign_entry(*signer, *entry);
    if (!signed_ok) co_return std::unexpected(std::move(signed_ok.error()));
  }

  // The append checks that the entry carries the next index, so its index is
  // the spine's height less one after the append.
  const std::uint64_t index = entry->index;
  auto hash = co_await state->append_entry(req.spine_id, std::move(*entry));
  if (!hash) co_return std::unexpected(api_error_from_core(hash.error()));
  co_return AppendEntryResult{*hash, index};
}

asio::awaitable<ApiResult<AppendEntryBatchResult>> entry_append_batch(const KelvarnApiService& svc,
                                                                      AppendEntryBatchRequest req) {
  auto state = co_await svc.write_state();
  auto& store = state->store();

  std::vector<core::Hash32> hashes;
  if (!req.entries.empty()) {
    auto spine = co_await store.get_spine(req.spine_id);
    if (!spine) {
      co_return std::unexpected(api_error_from_core(KelvarnError::spine_not_found(req.spine_id)));
    }
    if (!spine->state.is_active()) {
      co_return std::unexpected(api_error_from_core(KelvarnError::spine_sealed(req.spine_id)));
    }
    // Everything is appended to a copy first, so a refused entry stores nothing.
    hashes.reserve(req.entries.size());
    std::vector<core::EntryPtr> appended;
    appended.reserve(req.entries.size());
    for (auto& type : req.entries) {
      auto hash = spine->append(spine->next_entry(std::move(type)));
      if (!hash) co_return std::unexpected(api_error_from_core(hash.error()));
      hashes.push_back(*hash);
      appended.push_back(spine->entries.back());
    }
    for (auto& e : appended) {
      auto saved = co_await store.save_entry(std::move(e));
      if (!saved) co_return std::unexpected(api_error_from_core(saved.error()));
    }
    co_await store.save_spine(std::move(*spine));
  }

  auto spine = co_await store.get_spine(req.spine_id);
  if (!spine) co_return std::unexpected(ApiError::spine_not_found(req.spine_id.to_string()));
  const std::uint64_t n = hashes.size();
  AppendEntryBatchResult result;
  result.results.reserve(hashes.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    result.results.push_back(AppendEntryResult{hashes[i], spine->height - n + i});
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
  core::EntryPtr tip = co_await state->get_tip(req.spine_id);
  if (!tip) co_return std::unexpected(ApiError::spine_not_found(req.spine_id.to_string()));
  auto spine = co_await state->store().get_spine(req.spine_id);
  if (!spine) co_return std::unexpected(ApiError::spine_not_found(req.spine_id.to_string()));
  const std::uint64_t height = spine->height;
  state.guard.release();

  auto hash = tip->compute_hash();
  if (!hash) co_return std::unexpected(api_error_from_core(hash.error()));
  co_return GetTipResult{*hash, std::move(tip), height};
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
    entries = co_await state->store().list_entries(req.spine_id, req.start, fetch);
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
