#pragma once
// The spine operations that both front ends run: create, get, list, status
// and seal. Each runs under the service lock, taken by run_operation in the
// mode of the operation's row, and answers a result record (written with
// sorted keys for JSON-RPC, in declaration order for the binary RPC) or an
// ApiError.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/requests/spine_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "api/service/reserved.hpp"
#include "core/json/codecs.hpp"
#include "core/types/session.hpp"
#include "core/types/spine.hpp"

namespace kelvarn::api {

struct CreateSpineResult {
  core::Uuid spine_id;
  core::Hash32 genesis_hash{};
};

struct GetSpineResult {
  bool found = false;
  std::optional<core::Spine> spine;  // null when not found
};

struct ListSpinesResult {
  std::vector<core::Uuid> spine_ids;
  std::uint64_t count = 0;
};

struct SpineStatusResult {
  core::Uuid spine_id;
  std::optional<std::string> name;
  core::Did owner;
  core::SpineState state;
  std::uint64_t entry_count = 0;  // the spine's height
  core::Hash32 tip_hash{};
  core::Hash32 genesis_hash{};
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::vector<core::SessionCommitInfo> sessions;  // newest first
  std::uint64_t session_count = 0;
};

struct SealSpineResult {
  bool success = true;
  core::Hash32 seal_hash{};
};

// "spine.create" (write): the owner's spine, created on the owner's first
// call; the request's name is used only then, its config never.
ApiResult<CreateSpineResult> spine_create(const KelvarnApiService& svc, CreateSpineRequest req);
// "spine.get" (read): an unknown spine is found = false, not an error.
ApiResult<GetSpineResult> spine_get(const KelvarnApiService& svc, GetSpineRequest req);
// "spine.list" (read): every spine id, in no particular order.
ApiResult<ListSpinesResult> spine_list(const KelvarnApiService& svc, ListSpinesRequest req);
// "spine.status" (read).
ApiResult<SpineStatusResult> spine_status(const KelvarnApiService& svc, SpineStatusRequest req);
// "spine.seal" (write): only the owner may seal, and never as one of the
// service's own identities; a refused seal appends nothing.
ApiResult<SealSpineResult> spine_seal(const KelvarnApiService& svc, SealSpineRequest req);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::CreateSpineResult> {
  static constexpr std::string_view name = "CreateSpineResult";
  static constexpr auto fields = std::tuple{
      field<&api::CreateSpineResult::spine_id>("spine_id"),
      field<&api::CreateSpineResult::genesis_hash>("genesis_hash"),
  };
};

template <>
struct Record<api::GetSpineResult> {
  static constexpr std::string_view name = "GetSpineResult";
  static constexpr auto fields = std::tuple{
      field<&api::GetSpineResult::found>("found"),
      field<&api::GetSpineResult::spine>("spine"),
  };
};

template <>
struct Record<api::ListSpinesResult> {
  static constexpr std::string_view name = "ListSpinesResult";
  static constexpr auto fields = std::tuple{
      field<&api::ListSpinesResult::spine_ids>("spine_ids"),
      field<&api::ListSpinesResult::count>("count"),
  };
};

template <>
struct Record<api::SpineStatusResult> {
  static constexpr std::string_view name = "SpineStatusResult";
  static constexpr auto fields = std::tuple{
      field<&api::SpineStatusResult::spine_id>("spine_id"),
      field<&api::SpineStatusResult::name>("name"),
      field<&api::SpineStatusResult::owner>("owner"),
      field<&api::SpineStatusResult::state>("state"),
      field<&api::SpineStatusResult::entry_count>("entry_count"),
      field<&api::SpineStatusResult::tip_hash>("tip_hash"),
      field<&api::SpineStatusResult::genesis_hash>("genesis_hash"),
      field<&api::SpineStatusResult::created_at>("created_at"),
      field<&api::SpineStatusResult::updated_at>("updated_at"),
      field<&api::SpineStatusResult::sessions>("sessions"),
      field<&api::SpineStatusResult::session_count>("session_count"),
  };
};

template <>
struct Record<api::SealSpineResult> {
  static constexpr std::string_view name = "SealSpineResult";
  static constexpr auto fields = std::tuple{
      field<&api::SealSpineResult::success>("success"),
      field<&api::SealSpineResult::seal_hash>("seal_hash"),
  };
};

// Compiled once, in spine_ops.cpp.
extern template struct ValueCodec<api::CreateSpineResult>;
extern template struct ValueCodec<api::GetSpineResult>;
extern template struct ValueCodec<api::ListSpinesResult>;
extern template struct ValueCodec<api::SpineStatusResult>;
extern template struct ValueCodec<api::SealSpineResult>;

}  // namespace kelvarn::core::json
