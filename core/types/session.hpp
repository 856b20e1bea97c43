#pragma once
// The summary of one committed session, as the spine-status reply lists it.

#include <cstdint>
#include <span>

#include "core/json/codecs.hpp"
#include "core/json/nlohmann.hpp"
#include "core/values/hash.hpp"
#include "core/values/shared_text.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core {

struct SessionCommitInfo {
  Uuid session_id;
  Hash32 merkle_root{};
  std::uint64_t vertex_count = 0;
  Did committer;                   // as the session-commit entry's own fields name it
  std::uint64_t committed_at = 0;  // the entry's timestamp, nanoseconds since the Unix epoch
  std::uint64_t entry_index = 0;
  friend bool operator==(const SessionCommitInfo&, const SessionCommitInfo&) = default;
};

}  // namespace kelvarn::core

namespace kelvarn::core::json {

template <>
struct Record<SessionCommitInfo> {
  static constexpr std::string_view name = "SessionCommitInfo";
  static constexpr auto fields = std::tuple{
      field<&SessionCommitInfo::session_id>("session_id"),
      field<&SessionCommitInfo::merkle_root>("merkle_root"),
      field<&SessionCommitInfo::vertex_count>("vertex_count"),
      field<&SessionCommitInfo::committer>("committer"),
      field<&SessionCommitInfo::committed_at>("committed_at"),
      field<&SessionCommitInfo::entry_index>("entry_index"),
  };
};

// Compiled once, in session.cpp.
extern template struct ValueCodec<SessionCommitInfo>;

}  // namespace kelvarn::core::json
