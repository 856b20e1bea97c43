#pragma once
// Request records of the slice operations, shared by both front ends: the
// binary RPC reads them from JSON text, JSON-RPC from its params value
// (parse_params).

#include <tuple>

#include "core/json/codecs.hpp"
#include "core/values/shared_text.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::api {

struct AnchorSliceRequest {
  core::Uuid waypoint_spine_id;
  core::Uuid slice_id;
  core::Uuid origin_spine_id;
  // Read, and not used: the anchor entry is committed by the waypoint's owner.
  core::Did committer;
  friend bool operator==(const AnchorSliceRequest&, const AnchorSliceRequest&) = default;
};

struct CheckoutSliceRequest {
  core::Uuid waypoint_spine_id;
  core::Uuid slice_id;
  core::Did requester;
  friend bool operator==(const CheckoutSliceRequest&, const CheckoutSliceRequest&) = default;
};

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::AnchorSliceRequest> {
  using R = api::AnchorSliceRequest;
  static constexpr std::string_view name = "AnchorSliceRequest";
  static constexpr auto fields = std::tuple{
      field<&R::waypoint_spine_id>("waypoint_spine_id"),
      field<&R::slice_id>("slice_id"),
      field<&R::origin_spine_id>("origin_spine_id"),
      field<&R::committer>("committer"),
  };
};

template <>
struct Record<api::CheckoutSliceRequest> {
  using R = api::CheckoutSliceRequest;
  static constexpr std::string_view name = "CheckoutSliceRequest";
  static constexpr auto fields = std::tuple{
      field<&R::waypoint_spine_id>("waypoint_spine_id"),
      field<&R::slice_id>("slice_id"),
      field<&R::requester>("requester"),
  };
};

// Compiled once, in slice_requests.cpp.
extern template struct ValueCodec<api::AnchorSliceRequest>;
extern template struct ValueCodec<api::CheckoutSliceRequest>;

}  // namespace kelvarn::core::json
