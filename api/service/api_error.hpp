/*
 * An ApiError pairs a kind with a detail text; the static factories fix the kind, and kind_name
 * and to_string in api_error.cpp supply the kind's own words.
 */
#pragma once
// ApiError: the errors that both front ends report for a failed operation.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvarn::api {

class ApiError {
 public:
  // A new enumerator also needs its name and message prefix in text_of in api_error.cpp.
  enum class Kind : std::uint8_t {
    SpineNotFound,
    EntryNotFound,
    CertificateNotFound,
    InvalidRequest,
    PermissionDenied,
    Internal,
    Serialization,
    Transport,
    SpineSealed,
    CertificateExists,
    NotCertificateOwner,
  };

  // The text is only the detail that follows the kind's prefix, not the whole message.
  ApiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static ApiError spine_not_found(std::string t) { return {Kind::SpineNotFound, std::move(t)}; }
  static ApiError entry_not_found(std::string t) { return {Kind::EntryNotFound, std::move(t)}; }
  static ApiError certificate_not_found(std::string t) {
    return {Kind::CertificateNotFound, std::move(t)};
  }
  static ApiError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static ApiError permission_denied(std::string t) {
    return {Kind::PermissionDenied, std::move(t)};
  }
  static ApiError internal(std::string t) { return {Kind::Internal, std::move(t)}; }
  static ApiError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static ApiError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static ApiError spine_sealed(std::string t) { return {Kind::SpineSealed, std::move(t)}; }
  static ApiError certificate_exists(std::string t) {
    return {Kind::CertificateExists, std::move(t)};
  }
  static ApiError not_certificate_owner(std::string t) {
    return {Kind::NotCertificateOwner, std::move(t)};
  }

  Kind kind() const { return kind_; }
  // Returns the stored detail by reference; it lives only as long as this error.
  const std::string& text() const { return text_; }
  // The kind's name ("SpineNotFound"), as the binary RPC reports it.
  std::string_view kind_name() const;
  // The kind's template filled with the text ("spine not found: {}").
  std::string to_string() const;

  // Kind and text both count: two SpineNotFound errors for different ids are unequal.
  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// The conversion of a ledger-core failure.
ApiError api_error_from_core(const core::KelvarnError& e);

// std::expected: either the operation's value or the ApiError that both front ends report.
template <class T>
using ApiResult = std::expected<T, ApiError>;

}  // namespace kelvarn::api
