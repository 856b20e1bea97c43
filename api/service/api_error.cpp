/*
 * Turns an ApiError into its kind name and prefixed message through one switch, and maps each core
 * failure kind onto an API kind with the detail text the front ends show. Several core kinds
 * collapse into InvalidRequest or Internal, so callers that branch on the API kind cannot tell
 * them apart.
 */
#include "api/service/api_error.hpp"

#include <fmt/format.h>

#include "core/values/hash.hpp"

namespace kelvarn::api {

namespace {

using Kind = ApiError::Kind;

// Each kind's name and the start of its message. The switch names every kind
// (a missing one fails the build, -Werror=switch).
struct KindText {
  std::string_view name;
  // Ends in ": " so to_string can append the text directly.
  std::string_view prefix;
};
KindText text_of(Kind kind) {
  switch (kind) {
    case Kind::SpineNotFound:
      return {"SpineNotFound", "spine not found: "};
    case Kind::EntryNotFound:
      return {"EntryNotFound", "entry not found: "};
    case Kind::CertificateNotFound:
      return {"CertificateNotFound", "certificate not found: "};
    case Kind::InvalidRequest:
      return {"InvalidRequest", "invalid request: "};
    case Kind::PermissionDenied:
      return {"PermissionDenied", "permission denied: "};
    case Kind::Internal:
      return {"Internal", "internal error: "};
    case Kind::Serialization:
      return {"Serialization", "serialization error: "};
    case Kind::Transport:
      return {"Transport", "transport error: "};
    case Kind::SpineSealed:
      return {"SpineSealed", "spine is sealed: "};
    case Kind::CertificateExists:
      return {"CertificateExists", "certificate already exists: "};
    case Kind::NotCertificateOwner:
      return {"NotCertificateOwner", "not certificate owner: "};
  }
  return {"Internal", "internal error: "};  // not a kind: unreachable
}

}  // namespace

std::string_view ApiError::kind_name() const { return text_of(kind_).name; }

// Prefix then text; an empty text leaves just the prefix, for example "internal error: ".
std::string ApiError::to_string() const {
  std::string out(text_of(kind_).prefix);
  out += text_;
  return out;
}

// Each case reads only the payload its core kind carries (text, uuid, hash or a detail struct) and
// dereferences it, so the branch must match what that kind's constructor stores.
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
      // Index and reason join the message: index 3 with reason "previous hash mismatch" gives
      // "chain validation at 3: previous hash mismatch".
      return ApiError::invalid_request(fmt::format("chain validation at {}: {}", cv->index, cv->reason));
    }
    case K::SpineSealed: return ApiError::spine_sealed(e.uuid()->to_string());
    case K::CertificateExists: return ApiError::certificate_exists(e.uuid()->to_string());
    // The fixed text repeats the prefix, so to_string yields "not certificate owner: not
    // certificate owner".
    case K::NotCertificateOwner: return ApiError::not_certificate_owner("not certificate owner");
    // Loaned and escrow failures have no API kind of their own; the uuid follows a label inside an
    // InvalidRequest.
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
      // The phase's text leads: a JSON-RPC error phase with code -32601 and message "nope" gives
      // "jsonrpc_-32601: nope" under Transport.
      return ApiError::transport(fmt::format("{}: {}", ipc->phase.to_string(), ipc->message));
    }
  }
  // A core kind the switch does not list becomes Internal, carrying the core error's own string.
  return ApiError::internal(e.to_string());
}

}  // namespace kelvarn::api
