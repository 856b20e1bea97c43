// The result records of the provider calls and their readers, compiled once.

#include <tuple>

#include "core/json/record_impl.hpp"
#include "core/klar/provider_client.hpp"
#include "core/klar/signing.hpp"

namespace kelvarn::core::json {

// Maps SessionCreateResult's members to JSON keys. The tuple order is also the position order of
// the array form: ["t","p","c"] sets the token, then the public key, then the challenge.
template <>
struct Record<klar::SessionCreateResult> {
  using V = klar::SessionCreateResult;
  // The name appears in reader errors, e.g. "expected struct SessionCreateResult with 3 elements".
  static constexpr std::string_view name = "SessionCreateResult";
  static constexpr auto fields = std::tuple{field<&V::session_token>("session_token"),
                                            field<&V::server_ephemeral_pub>("server_ephemeral_pub"),
                                            field<&V::challenge>("challenge")};
};

template <>
struct Record<klar::SessionVerifyResult> {
  using V = klar::SessionVerifyResult;
  static constexpr std::string_view name = "SessionVerifyResult";
  // Only verified is required; the other three may be missing or null in the object form, but the
  // array form needs all four positions.
  static constexpr auto fields =
      std::tuple{field<&V::verified>("verified"), field<&V::session_id>("session_id"),
                 field<&V::cipher>("cipher"), field<&V::session_key>("session_key")};
};

template <>
struct Record<klar::NegotiateResult> {
  using V = klar::NegotiateResult;
  static constexpr std::string_view name = "NegotiateResult";
  static constexpr auto fields =
      std::tuple{field<&V::cipher>("cipher"), field<&V::accepted>("accepted")};
};

template <>
struct Record<klar::SignResponse> {
  using V = klar::SignResponse;
  static constexpr std::string_view name = "SignResponse";
  static constexpr auto fields =
      std::tuple{field<&V::signature>("signature"), field<&V::algorithm>("algorithm")};
};

// Explicit instantiations compile each record's reader in this file.
template bool ValueCodec<klar::SessionCreateResult>::read(Source&, klar::SessionCreateResult&);
template bool ValueCodec<klar::SessionVerifyResult>::read(Source&, klar::SessionVerifyResult&);
template bool ValueCodec<klar::NegotiateResult>::read(Source&, klar::NegotiateResult&);
template bool ValueCodec<klar::SignResponse>::read(Source&, klar::SignResponse&);

}  // namespace kelvarn::core::json

namespace kelvarn::core::klar {

namespace {

template <class T>
std::expected<T, std::string> read_result(std::string_view text) {
  auto record = json::read_json_text<T>(text);
  if (!record) return std::unexpected(std::move(record.error().message));
  return std::move(*record);
}

}  // namespace

// Each public reader is read_result instantiated for one record.
std::expected<SessionCreateResult, std::string> read_session_create_result(std::string_view text) {
  return read_result<SessionCreateResult>(text);
}

std::expected<SessionVerifyResult, std::string> read_session_verify_result(std::string_view text) {
  return read_result<SessionVerifyResult>(text);
}

std::expected<NegotiateResult, std::string> read_negotiate_result(std::string_view text) {
  return read_result<NegotiateResult>(text);
}

std::expected<SignResponse, std::string> read_sign_response(std::string_view text) {
  return read_result<SignResponse>(text);
}

}  // namespace kelvarn::core::klar
