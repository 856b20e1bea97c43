#pragma once
// The slice operations that both front ends run: a slice of an origin spine
// anchored on a waypoint spine, after the attestation provider's approval when
// the waypoint's policy asks for one, and checked out of it again.

#include <tuple>

#include <asio/awaitable.hpp>

#include "api/requests/slice_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "core/json/codecs.hpp"

namespace kelvarn::api {

struct AnchorSliceResult {
  core::Hash32 anchor_hash{};
};

struct CheckoutSliceResult {
  bool success = true;
  core::Hash32 checkout_hash{};
};

// "slice.anchor" (takes the write lock itself, twice): the origin's tip is
// read under the first hold; the waypoint is read, attested and appended to
// under the second. The attestation provider is waited for at most the
// service's attestation deadline, with the write lock held.
asio::awaitable<ApiResult<AnchorSliceResult>> slice_anchor(KelvarnApiService svc,
                                                           AnchorSliceRequest req);
// "slice.checkout" (write): the slice's latest SliceAnchor entry on the
// waypoint, searched over the whole spine, newest first; appends a
// SliceCheckout entry under new ids and records the checkout.
ApiResult<CheckoutSliceResult> slice_checkout(const KelvarnApiService& svc,
                                              CheckoutSliceRequest req);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Fields in the order the binary RPC writes them; JSON-RPC sorts them.
template <>
struct Record<api::AnchorSliceResult> {
  static constexpr std::string_view name = "AnchorSliceResult";
  static constexpr auto fields =
      std::tuple{field<&api::AnchorSliceResult::anchor_hash>("anchor_hash")};
};
template <>
struct Record<api::CheckoutSliceResult> {
  using R = api::CheckoutSliceResult;
  static constexpr std::string_view name = "CheckoutSliceResult";
  static constexpr auto fields =
      std::tuple{field<&R::success>("success"), field<&R::checkout_hash>("checkout_hash")};
};

// Compiled once, in slice_ops.cpp.
extern template struct ValueCodec<api::AnchorSliceResult>;
extern template struct ValueCodec<api::CheckoutSliceResult>;

}  // namespace kelvarn::core::json
