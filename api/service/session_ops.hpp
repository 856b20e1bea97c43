#pragma once
// The session and braid operations that both front ends run, and the
// permanent-storage operations that JSON-RPC alone serves (see
// permanence_ops.hpp). A session is handed over in two steps: its digest of
// what a spine gained since its last session commit, then the commit itself,
// signed through the service's signer when there is one. A braid commit
// records a braid's hash and announces the spine's new head.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <asio/awaitable.hpp>

#include "api/requests/session_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "core/json/codecs.hpp"
#include "core/values/hash.hpp"

namespace kelvarn::api {

struct DehydrateSessionResult {
  core::Uuid spine_id;
  core::Uuid session_id;
  core::Hash32 session_hash{};
  std::uint64_t entry_count = 0;
  std::uint64_t dehydrated_at = 0;  // nanoseconds since the Unix epoch
  core::Did committer;
  std::string session_type;
};

struct CommitSessionResult {
  core::Uuid spine_id;
  core::Hash32 commit_hash{};
  std::uint64_t index = 0;
  std::uint64_t committed_at = 0;  // the entry's timestamp
  core::Uuid session_id;
  core::Hash32 merkle_root{};
  std::uint64_t vertex_count = 0;
  core::Did committer;
  std::optional<std::string> spirex_signature;  // only when signed; left out otherwise
};

struct CommitBraidResult {
  core::Hash32 commit_hash{};
  std::uint64_t index = 0;
};

// "session.dehydrate" (takes the read lock itself and hashes after letting it
// go): the session's entries are those after the spine's last SessionCommit,
// or all of them, genesis included, when it has none; the digest is BLAKE3
// over the session id's 16 bytes, the spine id's 16 bytes, then the entries'
// hashes in spine order. Appends nothing.
asio::awaitable<ApiResult<DehydrateSessionResult>> session_dehydrate(KelvarnApiService svc,
                                                                     DehydrateSessionRequest req);
// "session.commit" (write; the lock is held while the signer signs): appends
// a SessionCommit entry committed by the spine's owner, recording the
// request's committer. The caller holds the write lock.
asio::awaitable<ApiResult<CommitSessionResult>> session_commit(KelvarnApiService svc,
                                                               CommitSessionRequest req);
// "braid.commit" (write): appends a BraidCommit entry whose subject hash is
// the braid hash, announces it (CasHave, then BraidHead) and answers its
// index. The subjects and committer of the request are not recorded.
ApiResult<CommitBraidResult> braid_commit(const KelvarnApiService& svc, CommitBraidRequest req);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Fields in the order the binary RPC writes them; JSON-RPC sorts them.
template <>
struct Record<api::DehydrateSessionResult> {
  using R = api::DehydrateSessionResult;
  static constexpr std::string_view name = "DehydrateSessionResponse";
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),           field<&R::session_id>("session_id"),
      field<&R::session_hash>("session_hash"),   field<&R::entry_count>("entry_count"),
      field<&R::dehydrated_at>("dehydrated_at"), field<&R::committer>("committer"),
      field<&R::session_type>("session_type"),
  };
};

template <>
struct Record<api::CommitSessionResult> {
  using R = api::CommitSessionResult;
  static constexpr std::string_view name = "CommitSessionResponse";
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),
      field<&R::commit_hash>("commit_hash"),
      field<&R::index>("index"),
      field<&R::committed_at>("committed_at"),
      field<&R::session_id>("session_id"),
      field<&R::merkle_root>("merkle_root"),
      field<&R::vertex_count>("vertex_count"),
      field<&R::committer>("committer"),
      field<&R::spirex_signature>("spirex_signature").skip_if_none(),
  };
};

template <>
struct Record<api::CommitBraidResult> {
  using R = api::CommitBraidResult;
  static constexpr std::string_view name = "CommitBraidResponse";
  static constexpr auto fields =
      std::tuple{field<&R::commit_hash>("commit_hash"), field<&R::index>("index")};
};

// Compiled once, in session_ops.cpp.
extern template struct ValueCodec<api::DehydrateSessionResult>;
extern template struct ValueCodec<api::CommitSessionResult>;
extern template struct ValueCodec<api::CommitBraidResult>;

}  // namespace kelvarn::core::json
