#pragma once
// Request records of the detailed health check and of the KLAR cipher
// negotiation, shared by both front ends: the binary RPC reads them from JSON
// text, JSON-RPC from its params value (parse_params).

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/json/with_default.hpp"

namespace kelvarn::api {

struct HealthCheckRequest {
  bool include_details = false;
  friend bool operator==(const HealthCheckRequest&, const HealthCheckRequest&) = default;
};

// The cipher a negotiation prefers when the client names none.
std::string default_klar_cipher();

// Only the form is read: cipher names, the session id and the nonce are the
// negotiation's to judge.
struct KlarNegotiateRequest {
  std::string session_id;  // as the handshake gave it; any text, not a UUID
  core::json::WithDefault<std::string, default_klar_cipher> preferred_cipher;  // .value
  std::vector<std::string> ciphers;
  std::optional<std::string> client_nonce;  // base64 text, kept as sent
  std::optional<std::string> bond_type;
  friend bool operator==(const KlarNegotiateRequest&, const KlarNegotiateRequest&) = default;
};

}  // namespace kelvarn::api

namespace kelvarn::core::json {

template <>
struct Record<api::HealthCheckRequest> {
  using R = api::HealthCheckRequest;
  static constexpr std::string_view name = "HealthCheckRequest";
  static constexpr auto fields =
      std::tuple{field<&R::include_details>("include_details").defaulted()};
};

template <>
struct Record<api::KlarNegotiateRequest> {
  using R = api::KlarNegotiateRequest;
  static constexpr std::string_view name = "KlarNegotiateRequest";
  static constexpr auto fields = std::tuple{
      field<&R::session_id>("session_id"),
      field<&R::preferred_cipher>("preferred_cipher").defaulted(),
      field<&R::ciphers>("ciphers").defaulted(),
      field<&R::client_nonce>("client_nonce").defaulted(),
      field<&R::bond_type>("bond_type").defaulted(),
  };
};

// Compiled once, in health_requests.cpp.
extern template struct ValueCodec<api::HealthCheckRequest>;
extern template struct ValueCodec<api::KlarNegotiateRequest>;

}  // namespace kelvarn::core::json
