/*
 * Each request is a plain aggregate with defaulted equality, paired below with a Record
 * specialization that gives the JSON codec a name and a tuple of field descriptors, each binding a
 * member pointer to its JSON key. The tuple's order is the slot order of the array form, so moving
 * a descriptor changes what positional params mean. A descriptor marked defaulted may be left out
 * at the end of the array form; the others keep their slot. The permanent-storage summary nests
 * inside the commit request through its own Record.
 */
#pragma once
// Request records of the session, braid and permanent-storage operations: the
// binary RPC reads the session and braid records from JSON text, JSON-RPC
// every one of them from its params value (parse_params).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/values/hash.hpp"
#include "core/values/shared_text.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::api {

struct DehydrateSessionRequest {
  core::Uuid spine_id;
  core::Uuid session_id;
  core::Did committer;
  std::optional<std::string> session_type;  // none leaves the label to the operation
  // Compares every member; an absent session_type and an empty one differ, since an empty optional
  // never equals an engaged one.
  friend bool operator==(const DehydrateSessionRequest&, const DehydrateSessionRequest&) = default;
};

struct CommitSessionRequest {
  core::Uuid spine_id;
  core::Uuid session_id;
  core::Hash32 session_hash{};  // root of the session's vertex graph
  // Initialized so a default-built record holds no indeterminate value for the defaulted
  // comparison to read.
  std::uint64_t vertex_count = 0;
  core::Did committer;
  friend bool operator==(const CommitSessionRequest&, const CommitSessionRequest&) = default;
};

struct CommitBraidRequest {
  core::Uuid spine_id;
  core::Uuid braid_id;
  // Brace-initialized for the same reason as session_hash: the defaulted comparison reads every
  // member.
  core::Hash32 braid_hash{};
  // Kept in the order read; vector equality is positional, so the same subjects in another order
  // make an unequal record.
  std::vector<core::Did> subjects;
  core::Did committer;
  friend bool operator==(const CommitBraidRequest&, const CommitBraidRequest&) = default;
};

// What another service reports of a dehydrated session; the numbers are
// taken as given.
struct PermanentStorageDehydrationSummary {
  std::string session_type;
  std::uint64_t vertex_count = 0;
  std::uint64_t leaf_count = 0;
  std::uint64_t started_at = 0;
  std::uint64_t ended_at = 0;
  std::string outcome;
  friend bool operator==(const PermanentStorageDehydrationSummary&,
                         const PermanentStorageDehydrationSummary&) = default;
};

// Ids and hashes of the permanent-storage records are plain text: the
// operations parse them, with failure texts of their own.
struct PermanentStorageCommitRequest {
  std::string session_id;
  std::string merkle_root;
  // Read as a nested object through the summary's own Record, whose codec is also instantiated in
  // session_requests.cpp.
  PermanentStorageDehydrationSummary summary;
  std::optional<std::string> committer_did;
  friend bool operator==(const PermanentStorageCommitRequest&,
                         const PermanentStorageCommitRequest&) = default;
};

// Same fields as PermanentStorageGetCommitRequest, kept as a separate type so each operation has
// its own Record name and codec instantiation.
struct PermanentStorageVerifyRequest {
  std::string spine_id;
  std::string entry_hash;
  // Unsigned 64-bit, so the record cannot hold a negative index.
  std::uint64_t index = 0;
  friend bool operator==(const PermanentStorageVerifyRequest&,
                         const PermanentStorageVerifyRequest&) = default;
};

struct PermanentStorageGetCommitRequest {
  std::string spine_id;
  std::string entry_hash;
  std::uint64_t index = 0;
  friend bool operator==(const PermanentStorageGetCommitRequest&,
                         const PermanentStorageGetCommitRequest&) = default;
};

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::DehydrateSessionRequest> {
  using R = api::DehydrateSessionRequest;
  static constexpr std::string_view name = "DehydrateSessionRequest";
  // Slot order in the array form is spine_id, session_id, committer, session_type; a three-element
  // array is complete, with session_type taking its default.
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),
      field<&R::session_id>("session_id"),
      field<&R::committer>("committer"),
      // The array form may end before it.
      field<&R::session_type>("session_type").defaulted(),
  };
};

template <>
struct Record<api::CommitSessionRequest> {
  using R = api::CommitSessionRequest;
  static constexpr std::string_view name = "CommitSessionRequest";
  // Five slots in member order, with none marked defaulted.
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),         field<&R::session_id>("session_id"),
      field<&R::session_hash>("session_hash"), field<&R::vertex_count>("vertex_count"),
      field<&R::committer>("committer"),
  };
};

template <>
struct Record<api::CommitBraidRequest> {
  using R = api::CommitBraidRequest;
  static constexpr std::string_view name = "CommitBraidRequest";
  // subjects takes a single slot holding the whole Did array, not a run of slots.
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),     field<&R::braid_id>("braid_id"),
      field<&R::braid_hash>("braid_hash"), field<&R::subjects>("subjects"),
      field<&R::committer>("committer"),
  };
};

template <>
struct Record<api::PermanentStorageDehydrationSummary> {
  using R = api::PermanentStorageDehydrationSummary;
  static constexpr std::string_view name = "PermanentStorageDehydrationSummary";
  // Keys match the member names; this table also drives the nested summary object inside
  // PermanentStorageCommitRequest.
  static constexpr auto fields = std::tuple{
      field<&R::session_type>("session_type"), field<&R::vertex_count>("vertex_count"),
      field<&R::leaf_count>("leaf_count"),     field<&R::started_at>("started_at"),
      field<&R::ended_at>("ended_at"),         field<&R::outcome>("outcome"),
  };
};

template <>
struct Record<api::PermanentStorageCommitRequest> {
  using R = api::PermanentStorageCommitRequest;
  static constexpr std::string_view name = "PermanentStorageCommitRequest";
  // summary fills one slot with a whole object; committer_did is the fourth slot.
  static constexpr auto fields = std::tuple{
      field<&R::session_id>("session_id"),
      field<&R::merkle_root>("merkle_root"),
      field<&R::summary>("summary"),
      // Optional without a default: the array form keeps its slot.
      field<&R::committer_did>("committer_did"),
  };
};

template <>
struct Record<api::PermanentStorageVerifyRequest> {
  using R = api::PermanentStorageVerifyRequest;
  static constexpr std::string_view name = "PermanentStorageVerifyRequest";
  // The verify and get-commit records share this key layout: spine_id, entry_hash, index.
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),
      field<&R::entry_hash>("entry_hash"),
      field<&R::index>("index"),
  };
};

template <>
struct Record<api::PermanentStorageGetCommitRequest> {
  using R = api::PermanentStorageGetCommitRequest;
  static constexpr std::string_view name = "PermanentStorageGetCommitRequest";
  // Same three slots as the verify record, under its own record name.
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),
      field<&R::entry_hash>("entry_hash"),
      field<&R::index>("index"),
  };
};

// Compiled once, in session_requests.cpp.
extern template struct ValueCodec<api::DehydrateSessionRequest>;
extern template struct ValueCodec<api::CommitSessionRequest>;
extern template struct ValueCodec<api::CommitBraidRequest>;
extern template struct ValueCodec<api::PermanentStorageDehydrationSummary>;
extern template struct ValueCodec<api::PermanentStorageCommitRequest>;
extern template struct ValueCodec<api::PermanentStorageVerifyRequest>;
extern template struct ValueCodec<api::PermanentStorageGetCommitRequest>;

}  // namespace kelvarn::core::json
