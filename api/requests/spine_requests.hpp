#pragma once
// Request records of the spine operations, shared by both front ends: the
// binary RPC reads them from JSON text, JSON-RPC from its params value
// (parse_params).

#include <optional>
#include <string>
#include <tuple>

#include "core/json/codecs.hpp"
#include "core/values/shared_text.hpp"
#include "core/types/spine_config.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::api {

struct CreateSpineRequest {
  std::string name;
  core::Did owner;
  // Read, and not used: every spine is created with the default configuration.
  std::optional<core::SpineConfig> config;
  friend bool operator==(const CreateSpineRequest&, const CreateSpineRequest&) = default;
};

struct GetSpineRequest {
  core::Uuid spine_id;
  friend bool operator==(const GetSpineRequest&, const GetSpineRequest&) = default;
};

struct ListSpinesRequest {
  friend bool operator==(const ListSpinesRequest&, const ListSpinesRequest&) = default;
};

struct SpineStatusRequest {
  core::Uuid spine_id;
  friend bool operator==(const SpineStatusRequest&, const SpineStatusRequest&) = default;
};

struct SealSpineRequest {
  core::Uuid spine_id;
  core::Did sealer;
  std::optional<std::string> reason;
  friend bool operator==(const SealSpineRequest&, const SealSpineRequest&) = default;
};

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::CreateSpineRequest> {
  static constexpr std::string_view name = "CreateSpineRequest";
  static constexpr auto fields = std::tuple{
      field<&api::CreateSpineRequest::name>("name"),
      field<&api::CreateSpineRequest::owner>("owner"),
      // Optional without a default: the array form keeps its slot.
      field<&api::CreateSpineRequest::config>("config"),
  };
};

template <>
struct Record<api::GetSpineRequest> {
  static constexpr std::string_view name = "GetSpineRequest";
  static constexpr auto fields = std::tuple{field<&api::GetSpineRequest::spine_id>("spine_id")};
};

template <>
struct Record<api::ListSpinesRequest> {
  static constexpr std::string_view name = "ListSpinesRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<api::SpineStatusRequest> {
  static constexpr std::string_view name = "SpineStatusRequest";
  static constexpr auto fields = std::tuple{field<&api::SpineStatusRequest::spine_id>("spine_id")};
};

template <>
struct Record<api::SealSpineRequest> {
  static constexpr std::string_view name = "SealSpineRequest";
  static constexpr auto fields = std::tuple{
      field<&api::SealSpineRequest::spine_id>("spine_id"),
      field<&api::SealSpineRequest::sealer>("sealer"),
      field<&api::SealSpineRequest::reason>("reason").defaulted(),
  };
};

// Compiled once, in spine_requests.cpp.
extern template struct ValueCodec<api::CreateSpineRequest>;
extern template struct ValueCodec<api::GetSpineRequest>;
extern template struct ValueCodec<api::ListSpinesRequest>;
extern template struct ValueCodec<api::SpineStatusRequest>;
extern template struct ValueCodec<api::SealSpineRequest>;

}  // namespace kelvarn::core::json
