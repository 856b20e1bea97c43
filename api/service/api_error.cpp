#include "api/service/api_error.hpp"

#include <iterator>

#include <fmt/format.h>

#include "core/values/hash.hpp"

namespace kelvarn::api {

namespace {

using Kind = ApiError::Kind;

// Each kind's name and the start of its message, at the kind's index.
struct KindText {
  Kind kind;
  std::string_view name;
  std::string_view prefix;
};
constexpr KindText kKindTexts[] = {
    {Kind::SpineNotFound, "SpineNotFound", "spine not found: "},
    {Kind::EntryNotFound, "EntryNotFound", "entry not found: "},
    {Kind::CertificateNotFound, "CertificateNotFound", "certificate not found: "},
    {Kind::InvalidRequest, "InvalidRequest", "invalid request: "},
    {Kind::PermissionDenied, "PermissionDenied", "permission denied: "},
    {Kind::Internal, "Internal", "internal error: "},
    {Kind::Serialization, "Serialization", "serialization error: "},
    {Kind::Transport, "Transport", "transport error: "},
    {Kind::SpineSealed, "SpineSealed", "spine is sealed: "},
    {Kind::CertificateExists, "CertificateExists", "certificate already exists: "},
    {Kind::NotCertificateOwner, "NotCertificateOwner", "not certificate owner: "},
};

constexpr bool rows_at_their_kinds() {
  for (std::size_t i = 0; i < std::size(kKindTexts); ++i) {
    if (static_cast<std::size_t>(kKindTexts[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_at_their_kinds(), "kKindTexts rows must follow the order of ApiError::Kind");
static_assert(std::size(kKindTexts) == static_cast<std::size_t>(ApiError::kLastKind) + 1,
              "every ApiError::Kind needs a row in kKindTexts");

const KindText& text_of(Kind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view ApiError::kind_name() const { return text_of(kind_).name; }

std::string ApiError::to_string() const {
  std::string out(text_of(kind_).prefix);
  out += text_;
  return out;
}

ApiError api_error_from_core(const core::KelvarnError& e) {
  using K = core::KelvarnError::Kind;
  switch (e.kind()) {
    case K::Config:
    case K::SignatureVerification:
    case K::InvalidEntryType:
    case K::LoanTermsViolation:
    case K::InvalidData: return ApiError::invalid_request(*e.text());
    case K::SpineNotFound: return ApiError::spine_not_found(e.uuid()->to_string());
    // The short form of the hash, as the core's own message shows it.
    case K::EntryNotFound: return ApiError::entry_not_found(core::fmt_hash_hex(*e.hash()));
    case K::CertificateNotFound: return ApiError::certificate_not_found(e.uuid()->to_string());
    case K::ChainValidation: {
      const auto* cv = e.as_chain_validation();
      return ApiError::invalid_request(fmt::format("chain validation at {}: {}", cv->index, cv->reason));
    }
    case K::SpineSealed: return ApiError::spine_sealed(e.uuid()->to_string());
    case K::CertificateExists: return ApiError::certificate_exists(e.uuid()->to_string());
    case K::NotCertificateOwner: return ApiError::not_certificate_owner("not certificate owner");
    case K::CertificateLoaned:
      return ApiError::invalid_request("certificate is loaned: " + e.uuid()->to_string());
    case K::EscrowNotFound:
      return ApiError::invalid_request("escrow not found: " + e.uuid()->to_string());
    case K::Storage:
    case K::Internal:
    case K::CapabilityUnavailable:
    case K::Network: return ApiError::internal(*e.text());
    case K::Serialization: return ApiError::serialization(*e.text());
    case K::CapabilityProvider: {
      const auto* cp = e.as_capability_provider();
      return ApiError::internal(fmt::format("capability provider ({}): {}", cp->capability, cp->message));
    }
    case K::Ipc: {
      const auto* ipc = e.as_ipc();
      return ApiError::transport(fmt::format("{}: {}", ipc->phase.to_string(), ipc->message));
    }
  }
  return ApiError::internal(e.to_string());
}

}  // namespace kelvarn::api
