/*
 * Answers the KLAR negotiation operations without taking the service lock. klar_negotiate asks the
 * shared session map whether a connection holding a key is registered under the request's session
 * id: if not, it answers the null cipher with no nonce; otherwise it generates a nonce and answers
 * chacha20-poly1305 with the nonce base64-encoded. klar_capabilities returns the fixed default
 * description. kKlarOperations registers both, and only klar.capabilities is Public.
 */
#include "api/service/klar_ops.hpp"

#include "api/service/operation_impl.hpp"
#include "core/json/record_impl.hpp"

#include <utility>

#include "core/crypto/base64.hpp"
#include "core/klar/session_keys.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::api {

ApiResult<KlarNegotiateResult> klar_negotiate(const KelvarnApiService& svc,
                                              KlarNegotiateRequest req) {
  auto& log = core::logs::klar_ops();
  // Without a registered connection the answer carries no server_nonce, which the codec then
  // leaves out of the result.
  if (!svc.has_klar_session(req.session_id)) {
    log.debug(
        "KLAR Phase 3 negotiate: null cipher fallback (no handshake key) session_id={} cipher={}",
        req.session_id, kKlarCipherNull);
    return KlarNegotiateResult{std::string(kKlarCipherNull), std::nullopt};
  }
  auto nonce = core::klar::generate_phase3_nonce();
  // A failed nonce generation ends the call with the converted error instead of a cipher answer.
  if (!nonce) return std::unexpected(api_error_from_core(nonce.error()));
  log.debug(
      "KLAR Phase 3 negotiate: encrypted channel (Spirex-provided key) session_id={} cipher={}",
      req.session_id, kKlarCipherChaCha);
  return KlarNegotiateResult{std::string(kKlarCipherChaCha), core::crypto::base64_encode(*nonce)};
}

ApiResult<KlarCapabilities> klar_capabilities(const KelvarnApiService&) {
  return KlarCapabilities{};
}

namespace {

// Both rows are Unlocked, since negotiation reads only the session map under its own mutex.
constexpr OperationRow kKlarOperations[] = {
    operation<&klar_negotiate>({.method = "klar.negotiate",
                                .rpc_name = "NegotiateKlar",
                                .mode = LockMode::Unlocked,
                                .cost = core::CostEstimate{2, "low", 4096}}),
    operation<&klar_capabilities>({.method = "klar.capabilities",
                                   .mode = LockMode::Unlocked,
                                   .access = Access::Public,
                                   .cost = core::CostEstimate{1, "low", 512}}),
};

}  // namespace

std::span<const OperationRow> klar_operations() {
  return kKlarOperations;
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Results are only written.
template void ValueCodec<api::KlarNegotiateResult>::write(Writer&, const api::KlarNegotiateResult&);
template void ValueCodec<api::KlarCapabilities>::write(Writer&, const api::KlarCapabilities&);

}  // namespace kelvarn::core::json
