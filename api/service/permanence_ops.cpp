/*
 * Implements the permanent-storage operations on top of the session commit and the lookup of
 * entries by hash. Ids and hashes arrive as text and are parsed first, each failing as
 * InvalidRequest with the parameter named, so a refused request touches no ledger state. The
 * commit takes the service write lock twice: once to find or create the committer's spine, and
 * once, in commit_locked, to run session_commit on that spine. Verify and get share
 * requested_entry for the lookup. The explicit instantiation at the end compiles the result's
 * writer once, which the header's extern declaration relies on.
 */
#include "api/service/permanence_ops.hpp"

#include "api/service/reserved.hpp"

#include "core/json/record_impl.hpp"

#include <utility>

#include <fmt/format.h>

#include "api/service/entry_ops.hpp"
#include "api/service/session_ops.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::api {
namespace {

// The parser's own message follows the parameter's name, so a bad session_id reads "invalid
// session_id UUID: " followed by the parser's text.
ApiResult<core::Uuid> parse_uuid_param(std::string_view text, std::string_view name) {
  auto id = core::Uuid::parse(text);
  if (!id)
    return std::unexpected(
        ApiError::invalid_request(fmt::format("invalid {} UUID: {}", name, id.error())));
  return *id;
}

// The entry a verify or get request names by its hash; the spine id is
// checked first and does not narrow the lookup.
template <class Request>
ApiResult<core::EntryPtr> requested_entry(const KelvarnApiService& svc, const Request& req) {
  // The spine id is parsed only so that a malformed one fails before the hash does; its value is
  // then dropped, and the lookup searches every spine.
  auto spine_id = parse_uuid_param(req.spine_id, "spine_id");
  if (!spine_id) return std::unexpected(std::move(spine_id.error()));
  auto hash = parse_hash_param(req.entry_hash, "entry_hash");
  if (!hash) return std::unexpected(std::move(hash.error()));
  return get_entry_by_hash(svc, *hash);
}

// The session commit under a write hold of its own.
asio::awaitable<ApiResult<CommitSessionResult>> commit_locked(KelvarnApiService svc,
                                                              CommitSessionRequest req) {
  // The guard lives until session_commit's result is returned, so the whole commit runs under this
  // one exclusive hold, separate from the hold that found the spine.
  auto guard = co_await svc.lock().write();
  co_return co_await session_commit(svc, std::move(req));
}

}  // namespace

ApiResult<core::Hash32> parse_hash_param(std::string_view text, std::string_view name) {
  auto hash = core::parse_hash_hex(text);
  if (hash) return *hash;
  switch (hash.error().kind) {
    case core::HashHexError::Kind::WrongLength:
      return std::unexpected(ApiError::invalid_request(
          fmt::format("invalid {} hex: expected 64 hex chars, got {}", name, hash.error().value)));
    case core::HashHexError::Kind::InvalidDigit:
      break;
  }
  return std::unexpected(ApiError::invalid_request(
      fmt::format("invalid {} hex: parse at byte {}: invalid digit found in string", name,
                  hash.error().value)));
}

asio::awaitable<ApiResult<PermanenceCommitResult>> permanence_commit_session(
    KelvarnApiService svc, PermanentStorageCommitRequest req) {
  // Logged before anything is parsed, so refused requests are recorded too.
  core::logs::integration_ops().debug("permanent-storage.commitSession: session_id={}, outcome={}",
                                      req.session_id, req.summary.outcome);
  // The checks run in this order, and all of them finish before any lock is taken: session id,
  // merkle root, committer present, committer not reserved.
  auto session_id = parse_uuid_param(req.session_id, "session_id");
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto merkle_root = parse_hash_param(req.merkle_root, "merkle_root");
  if (!merkle_root) co_return std::unexpected(std::move(merkle_root.error()));
  if (!req.committer_did) {
    co_return std::unexpected(ApiError::invalid_request(
        "committer_did is required \u2014 anonymous commits violate sovereignty principles"));
  }
  if (auto allowed = check_owner_not_reserved(*req.committer_did); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  const core::Did committer(std::move(*req.committer_did));

  core::Uuid spine_id;
  {
    // First hold: create_spine returns the committer's spine id. Only that id is copied out, so
    // the guard can be released before commit_locked takes its own hold.
    auto guard = co_await svc.lock().write();
    auto found = svc.ledger().create_spine(committer, std::nullopt);
    if (!found) co_return std::unexpected(api_error_from_core(found.error()));
    spine_id = *found;
  }
  // Another writer may append between the two holds; the commit then comes
  // after its entry. A spine created above stays even when the commit fails.
  CommitSessionRequest commit{spine_id, *session_id, *merkle_root, req.summary.vertex_count,
                              committer};
  // A failed commit becomes a normal answer with accepted false and the error's text, not an
  // ApiError, and the spine found or created above is kept.
  auto committed = co_await commit_locked(svc, std::move(commit));
  PermanenceCommitResult result;
  if (!committed) {
    result.error = committed.error().to_string();
    co_return result;
  }
  result.accepted = true;
  // commit_id and spine_entry_hash carry the same full hex text of the commit hash, and
  // entry_index is the position that session_commit reported.
  result.commit_id = core::hash_hex_full(committed->commit_hash);
  result.spine_entry_hash = result.commit_id;
  result.entry_index = committed->index;
  result.spine_id = spine_id;
  co_return result;
}

ApiResult<bool> permanence_verify_commit(const KelvarnApiService& svc,
                                         PermanentStorageVerifyRequest req) {
  auto entry = requested_entry(svc, req);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // A hash that names no entry answers false, not an error.
  if (!*entry) return false;
  const core::EntryType& type = (*entry)->entry_type;
  // Only session and braid commits count; a genesis or any other entry answers false.
  return type.is<core::EntryType::SessionCommit>() || type.is<core::EntryType::BraidCommit>();
}

ApiResult<FoundEntry> permanence_get_commit(const KelvarnApiService& svc,
                                            PermanentStorageGetCommitRequest req) {
  auto entry = requested_entry(svc, req);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // A null entry is wrapped as it is and written as JSON null.
  return FoundEntry{std::move(*entry)};
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::PermanenceCommitResult>::write(Writer&,
                                                             const api::PermanenceCommitResult&);

}  // namespace kelvarn::core::json
