#pragma once
// The permanent-storage operations, served on JSON-RPC only: another service
// commits a dehydrated session on its committer's own spine and later checks
// or reads the commit back. Ids and hashes arrive as plain text and are
// parsed here, with failure texts of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/awaitable.hpp>

#include "api/requests/session_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "api/service/shared_entry.hpp"
#include "core/json/codecs.hpp"

namespace kelvarn::api {

// The answer to a permanent-storage commit: either accepted with the commit's
// place, or refused with the reason; the other members are null.
struct PermanenceCommitResult {
  bool accepted = false;
  std::optional<std::string> commit_id;  // the entry hash, 64 lower-case hex digits
  std::optional<std::uint64_t> entry_index;
  std::optional<std::string> error;
  std::optional<std::string> spine_entry_hash;  // the same text as commit_id
  std::optional<core::Uuid> spine_id;
};

// An entry found by its hash, or null.
struct FoundEntry {
  core::EntryPtr entry;
};

// A 32-byte hash from 64 hexadecimal digits, after an optional lower-case
// "0x"; `name` names the parameter in the failure (InvalidRequest).
ApiResult<core::Hash32> parse_hash_param(std::string_view text, std::string_view name);

// "permanence.commit_session" (takes the write lock itself, twice): finds or
// creates the committer's spine, then commits the session on it as
// "session.commit" does. Bad ids, hashes or a missing committer are errors;
// a commit that fails is answered as not accepted.
asio::awaitable<ApiResult<PermanenceCommitResult>> permanence_commit_session(
    KelvarnApiService svc, PermanentStorageCommitRequest req);
// "permanence.verify_commit" (read): whether the entry with the hash, on any
// spine, is a session or braid commit. The spine id is checked, not used.
ApiResult<bool> permanence_verify_commit(const KelvarnApiService& svc,
                                         PermanentStorageVerifyRequest req);
// "permanence.get_commit" (read): the entry with the hash, on any spine and of
// any type, or null.
ApiResult<FoundEntry> permanence_get_commit(const KelvarnApiService& svc,
                                            PermanentStorageGetCommitRequest req);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::PermanenceCommitResult> {
  using R = api::PermanenceCommitResult;
  static constexpr std::string_view name = "PermanenceCommitResult";
  static constexpr auto fields = std::tuple{
      field<&R::accepted>("accepted"),
      field<&R::commit_id>("commit_id"),
      field<&R::entry_index>("entry_index"),
      field<&R::error>("error"),
      field<&R::spine_entry_hash>("spine_entry_hash"),
      field<&R::spine_id>("spine_id"),
  };
};

// Written as the entry's own form, or null.
template <>
struct ValueCodec<api::FoundEntry> {
  static void write(Writer& w, const api::FoundEntry& found) {
    api::shared_entry.write(w, found.entry);
  }
};

// Compiled once, in permanence_ops.cpp.
extern template struct ValueCodec<api::PermanenceCommitResult>;

}  // namespace kelvarn::core::json
