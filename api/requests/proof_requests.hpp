/*
 * Declares the inclusion-proof and anchor request structs with the Record field lists the shared
 * codec reads them by. Hash fields accept two forms unless a field names a codec of its own: the
 * verify request's anchor hash is read with plain_hash and so accepts only the array. In both
 * publish records block_height is defaulted but anchor_timestamp, which comes after it, is not.
 * Their array form must therefore hold all five slots.
 */
#pragma once
// Request records of the inclusion-proof and anchor operations, shared by both
// front ends: the binary RPC reads them from JSON text, JSON-RPC from its
// params value (parse_params).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/types/anchor.hpp"
#include "core/values/hash.hpp"
#include "core/types/proof.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::api {

struct GenerateInclusionProofRequest {
  core::Uuid spine_id;
  // Either form reads the same 32 bytes: an array of 32 numbers or a string of 64 hex digits. The
  // record is written back with the array.
  core::Hash32 entry_hash{};
  friend bool operator==(const GenerateInclusionProofRequest&,
                         const GenerateInclusionProofRequest&) = default;
};

struct VerifyInclusionProofRequest {
  // Read with the proof's own reader, whose errors pass through unchanged; for example, a negative
  // timestamp inside the proof fails as "expected u64".
  core::InclusionProof proof;
  friend bool operator==(const VerifyInclusionProofRequest&,
                         const VerifyInclusionProofRequest&) = default;
};

struct AnchorPublishRequest {
  core::Uuid spine_id;
  // Either a bare variant name such as "Bitcoin" or an object such as
  // {"Rfc3161Tsa":{"tsa_url":…}}. An unknown name fails with a message listing the six known ones.
  core::AnchorTarget anchor_target;
  std::string tx_ref;
  // Defaulted to 0 when absent from an object; null fails.
  std::uint64_t block_height = 0;
  std::uint64_t anchor_timestamp = 0;  // stored as given
  friend bool operator==(const AnchorPublishRequest&, const AnchorPublishRequest&) = default;
};

struct AnchorPublishBatchRequest {
  // Any count, with an empty list and repeated ids both accepted; every element must be a UUID
  // string.
  std::vector<core::Uuid> spine_ids;
  core::AnchorTarget anchor_target;
  std::string tx_ref;
  std::uint64_t block_height = 0;
  std::uint64_t anchor_timestamp = 0;
  friend bool operator==(const AnchorPublishBatchRequest&,
                         const AnchorPublishBatchRequest&) = default;
};

struct AnchorVerifyRequest {
  core::Uuid spine_id;
  // Absent, null and a missing second array slot all read as none. A hex string or an object
  // fails, as do 31 or 33 numbers or a number over 255.
  std::optional<core::Hash32> anchor_entry_hash;  // the array form only
  friend bool operator==(const AnchorVerifyRequest&, const AnchorVerifyRequest&) = default;
};

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::GenerateInclusionProofRequest> {
  using R = api::GenerateInclusionProofRequest;
  static constexpr std::string_view name = "GenerateInclusionProofRequest";
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),
      field<&R::entry_hash>("entry_hash"),
  };
};

template <>
struct Record<api::VerifyInclusionProofRequest> {
  using R = api::VerifyInclusionProofRequest;
  static constexpr std::string_view name = "VerifyInclusionProofRequest";
  static constexpr auto fields = std::tuple{field<&R::proof>("proof")};
};

template <>
struct Record<api::AnchorPublishRequest> {
  using R = api::AnchorPublishRequest;
  static constexpr std::string_view name = "AnchorPublishRequest";
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),
      field<&R::anchor_target>("anchor_target"),
      field<&R::tx_ref>("tx_ref"),
      field<&R::block_height>("block_height").defaulted(),
      field<&R::anchor_timestamp>("anchor_timestamp"),
  };
};

template <>
struct Record<api::AnchorPublishBatchRequest> {
  using R = api::AnchorPublishBatchRequest;
  static constexpr std::string_view name = "AnchorPublishBatchRequest";
  static constexpr auto fields = std::tuple{
      field<&R::spine_ids>("spine_ids"),
      field<&R::anchor_target>("anchor_target"),
      field<&R::tx_ref>("tx_ref"),
      field<&R::block_height>("block_height").defaulted(),
      field<&R::anchor_timestamp>("anchor_timestamp"),
  };
};

template <>
struct Record<api::AnchorVerifyRequest> {
  using R = api::AnchorVerifyRequest;
  static constexpr std::string_view name = "AnchorVerifyRequest";
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),
      field<&R::anchor_entry_hash>("anchor_entry_hash", plain_hash).defaulted(),
  };
};

// Compiled once, in proof_requests.cpp.
extern template struct ValueCodec<api::GenerateInclusionProofRequest>;
extern template struct ValueCodec<api::VerifyInclusionProofRequest>;
extern template struct ValueCodec<api::AnchorPublishRequest>;
extern template struct ValueCodec<api::AnchorPublishBatchRequest>;
extern template struct ValueCodec<api::AnchorVerifyRequest>;

}  // namespace kelvarn::core::json
