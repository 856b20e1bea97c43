#pragma once
// The entry operations that both front ends run: append, append a batch, get
// by hash, get the tip and list. Each runs under the service lock, taken by
// run_operation in the mode of the operation's row, and answers a result
// record (written with sorted keys for JSON-RPC, in declaration order for the
// binary RPC) or an ApiError.

#include <cstdint>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/requests/entry_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "api/service/shared_entry.hpp"
#include "core/json/codecs.hpp"
#include "core/types/entry.hpp"

namespace kelvarn::api {

struct AppendEntryResult {
  core::Hash32 entry_hash{};
  std::uint64_t index = 0;
};

struct AppendEntryBatchResult {
  std::vector<AppendEntryResult> results;  // one per entry type, in request order
  std::uint64_t count = 0;
};

struct GetEntryResult {
  bool found = false;
  core::EntryPtr entry;  // null when not found
};

struct GetTipResult {
  core::Hash32 tip_hash{};
  core::EntryPtr entry;
  std::uint64_t height = 0;
};

struct ListEntriesResult {
  std::vector<core::EntryPtr> entries;  // in spine order
  std::uint64_t count = 0;
  bool has_more = false;
};

// The entry stored under the hash, whatever its spine, or null; the caller
// holds the service lock.
core::EntryPtr get_entry_by_hash(const KelvarnApiService& svc, core::Hash32 entry_hash);

// "entry.append" (write; the lock is held while the signer signs): the committer is
// the spine's owner and the entry carries no payload, whatever the request
// says.
asio::awaitable<ApiResult<AppendEntryResult>> entry_append(KelvarnApiService svc,
                                                           AppendEntryRequest req);
// "entry.append_batch" (write): all entries or none; never signed.
ApiResult<AppendEntryBatchResult> entry_append_batch(const KelvarnApiService& svc,
                                                     AppendEntryBatchRequest req);
// "entry.get" (read): an unknown hash is
// found = false, not an error.
ApiResult<GetEntryResult> entry_get(const KelvarnApiService& svc, GetEntryRequest req);
// "entry.get_tip" (read).
ApiResult<GetTipResult> entry_get_tip(const KelvarnApiService& svc, GetTipRequest req);
// "entry.list" (read): an unknown spine lists nothing.
ApiResult<ListEntriesResult> entry_list(const KelvarnApiService& svc, ListEntriesRequest req);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::AppendEntryResult> {
  static constexpr std::string_view name = "AppendEntryResult";
  static constexpr auto fields = std::tuple{
      field<&api::AppendEntryResult::entry_hash>("entry_hash"),
      field<&api::AppendEntryResult::index>("index"),
  };
};

template <>
struct Record<api::AppendEntryBatchResult> {
  static constexpr std::string_view name = "AppendEntryBatchResult";
  static constexpr auto fields = std::tuple{
      field<&api::AppendEntryBatchResult::results>("results"),
      field<&api::AppendEntryBatchResult::count>("count"),
  };
};

template <>
struct Record<api::GetEntryResult> {
  static constexpr std::string_view name = "GetEntryResult";
  static constexpr auto fields = std::tuple{
      field<&api::GetEntryResult::found>("found"),
      field<&api::GetEntryResult::entry>("entry", api::shared_entry),
  };
};

template <>
struct Record<api::GetTipResult> {
  static constexpr std::string_view name = "GetTipResult";
  static constexpr auto fields = std::tuple{
      field<&api::GetTipResult::tip_hash>("tip_hash"),
      field<&api::GetTipResult::entry>("entry", api::shared_entry),
      field<&api::GetTipResult::height>("height"),
  };
};

template <>
struct Record<api::ListEntriesResult> {
  static constexpr std::string_view name = "ListEntriesResult";
  static constexpr auto fields = std::tuple{
      field<&api::ListEntriesResult::entries>("entries", api::shared_entries),
      field<&api::ListEntriesResult::count>("count"),
      field<&api::ListEntriesResult::has_more>("has_more"),
  };
};

// Compiled once, in entry_ops.cpp.
extern template struct ValueCodec<api::AppendEntryResult>;
extern template struct ValueCodec<api::AppendEntryBatchResult>;
extern template struct ValueCodec<api::GetEntryResult>;
extern template struct ValueCodec<api::GetTipResult>;
extern template struct ValueCodec<api::ListEntriesResult>;

}  // namespace kelvarn::core::json
