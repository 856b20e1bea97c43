/*
 * Declares the entry request structs and the Record field lists that the shared codec walks,
 * reading an object by key or an array by field order. A field marked .defaulted() may be left out
 * of an object or off the end of an array. An explicit null in its place still fails unless the
 * field's type is optional. The codecs are instantiated once in entry_requests.cpp.
 */
#pragma once
// Request records of the entry operations, shared by both front ends: the
// binary RPC reads them from JSON text, JSON-RPC from its params value
// (parse_params).

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/json/with_default.hpp"
#include "core/types/entry_type.hpp"
#include "core/values/hash.hpp"
#include "core/values/shared_text.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::api {

struct AppendEntryRequest {
  core::Uuid spine_id;
  // Must be the tagged object form. The bare variant name "MetadataUpdate" given as a string fails
  // with "unit variant, expected struct variant".
  core::EntryType entry_type;
  // Read, and not used: the committer is always the spine's owner and an
  // appended entry carries no payload.
  std::optional<core::Did> committer;
  // Read as an array of numbers from 0 to 255; text, or a value such as 256, fails. An empty array
  // reads as present and empty, not as null.
  std::optional<core::json::SharedBytes> payload;
  friend bool operator==(const AppendEntryRequest&, const AppendEntryRequest&) = default;
};

struct AppendEntryBatchRequest {
  core::Uuid spine_id;
  // May be empty, but null fails, and a number element fails as "expected string or map".
  std::vector<core::EntryType> entries;
  friend bool operator==(const AppendEntryBatchRequest&, const AppendEntryBatchRequest&) = default;
};

struct GetEntryRequest {
  // Read, and not used: an entry is looked up by its hash alone.
  core::Uuid spine_id;
  // Either 32 numbers or 64 hex digits, upper or lower case, with an optional 0x prefix; 31
  // numbers or 63 digits fail.
  core::Hash32 entry_hash{};
  friend bool operator==(const GetEntryRequest&, const GetEntryRequest&) = default;
};

struct GetTipRequest {
  core::Uuid spine_id;
  friend bool operator==(const GetTipRequest&, const GetTipRequest&) = default;
};

// Template argument of limit's WithDefault: an absent limit reads as 100 and is written back as
// 100, while an explicit 0 stays 0.
inline constexpr std::uint64_t kDefaultListLimit = 100;

struct ListEntriesRequest {
  core::Uuid spine_id;
  // Defaulted in the Record, so both an object without start and ["id"] read it as 0; ["id",5]
  // sets start alone and leaves limit at 100.
  std::uint64_t start = 0;
  core::json::WithDefault<std::uint64_t, kDefaultListLimit> limit;  // limit.value
  friend bool operator==(const ListEntriesRequest&, const ListEntriesRequest&) = default;
};

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::AppendEntryRequest> {
  static constexpr std::string_view name = "AppendEntryRequest";
  static constexpr auto fields = std::tuple{
      field<&api::AppendEntryRequest::spine_id>("spine_id"),
      field<&api::AppendEntryRequest::entry_type>("entry_type"),
      field<&api::AppendEntryRequest::committer>("committer").defaulted(),
      field<&api::AppendEntryRequest::payload>("payload").defaulted(),
  };
};

template <>
struct Record<api::AppendEntryBatchRequest> {
  static constexpr std::string_view name = "AppendEntryBatchRequest";
  static constexpr auto fields = std::tuple{
      field<&api::AppendEntryBatchRequest::spine_id>("spine_id"),
      field<&api::AppendEntryBatchRequest::entries>("entries"),
  };
};

template <>
struct Record<api::GetEntryRequest> {
  static constexpr std::string_view name = "GetEntryRequest";
  static constexpr auto fields = std::tuple{
      field<&api::GetEntryRequest::spine_id>("spine_id"),
      field<&api::GetEntryRequest::entry_hash>("entry_hash"),
  };
};

template <>
struct Record<api::GetTipRequest> {
  static constexpr std::string_view name = "GetTipRequest";
  static constexpr auto fields = std::tuple{field<&api::GetTipRequest::spine_id>("spine_id")};
};

template <>
struct Record<api::ListEntriesRequest> {
  static constexpr std::string_view name = "ListEntriesRequest";
  static constexpr auto fields = std::tuple{
      field<&api::ListEntriesRequest::spine_id>("spine_id"),
      field<&api::ListEntriesRequest::start>("start").defaulted(),
      field<&api::ListEntriesRequest::limit>("limit").defaulted(),
  };
};

// Compiled once, in entry_requests.cpp.
extern template struct ValueCodec<api::AppendEntryRequest>;
extern template struct ValueCodec<api::AppendEntryBatchRequest>;
extern template struct ValueCodec<api::GetEntryRequest>;
extern template struct ValueCodec<api::GetTipRequest>;
extern template struct ValueCodec<api::ListEntriesRequest>;

}  // namespace kelvarn::core::json
