/*
 * Defines the default KLAR cipher that KlarNegotiateRequest's preferred_cipher takes when absent,
 * and instantiates both health request codecs.
 */
#include "api/requests/health_requests.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::api {

std::string default_klar_cipher() {
  return "chacha20-poly1305";
}

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template struct ValueCodec<api::HealthCheckRequest>;
template struct ValueCodec<api::KlarNegotiateRequest>;

}  // namespace kelvarn::core::json
