#pragma once
// The KLAR cipher negotiation: "klar.negotiate" tells a client whether its
// session's later traffic can be encrypted (a handshake key is held for the
// session id: "chacha20-poly1305" with a fresh server nonce) or not ("null");
// "klar.capabilities" describes the encrypted framing as fixed data.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/requests/health_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "core/json/codecs.hpp"

namespace kelvarn::api {

inline constexpr std::string_view kKlarCipherChaCha = "chacha20-poly1305";
inline constexpr std::string_view kKlarCipherNull = "null";

struct KlarNegotiateResult {
  std::string cipher;
  std::optional<std::string> server_nonce;  // only with "chacha20-poly1305"
};

struct KlarCapabilities {
  std::vector<std::string> ciphers{std::string(kKlarCipherChaCha), std::string(kKlarCipherNull)};
  std::string frame_format = "[4B len][12B nonce][ciphertext + tag]";
  std::string hkdf = "sha256";
  std::vector<std::string> info_labels{"klar-session-v1-c2s", "klar-session-v1-s2c"};
  std::string provider = "spirex-delegated";
};

// "klar.negotiate" (no service lock): looks the session id up, byte for byte,
// among the held handshake keys. Only `session_id` is consulted. A failing
// random source is a Transport error.
ApiResult<KlarNegotiateResult> klar_negotiate(const KelvarnApiService& svc,
                                              KlarNegotiateRequest req);
// "klar.capabilities" (no service lock, params ignored).
ApiResult<KlarCapabilities> klar_capabilities(const KelvarnApiService& svc);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::KlarNegotiateResult> {
  using R = api::KlarNegotiateResult;
  static constexpr std::string_view name = "KlarNegotiateResponse";
  static constexpr auto fields = std::tuple{field<&R::cipher>("cipher"),
                                            field<&R::server_nonce>("server_nonce").skip_if_none()};
};
template <>
struct Record<api::KlarCapabilities> {
  using R = api::KlarCapabilities;
  static constexpr std::string_view name = "KlarCapabilities";
  static constexpr auto fields =
      std::tuple{field<&R::ciphers>("ciphers"), field<&R::frame_format>("frame_format"),
                 field<&R::hkdf>("hkdf"), field<&R::info_labels>("info_labels"),
                 field<&R::provider>("provider")};
};

// Compiled once, in klar_ops.cpp.
extern template struct ValueCodec<api::KlarNegotiateResult>;
extern template struct ValueCodec<api::KlarCapabilities>;

}  // namespace kelvarn::core::json
