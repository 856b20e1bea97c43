/*
 * Turns the two error types into text and holds the fatal-exit and exception-text helpers.
 * IpcPhase and KelvarnError each have a display form, to_string, used in messages and log lines,
 * and a diagnostic form, debug_string, that names the kind and quotes its payload. The factories
 * pair each kind with one alternative of the payload variant. to_string picks a fixed prefix for
 * the kind and then appends whichever text, identifier or hash the variant holds. Kinds with
 * structured payloads, and NotCertificateOwner, return their whole text early instead.
 */
#include "core/error.hpp"

#include <cstdlib>

#include "core/log_targets.hpp"

namespace kelvarn::core {

namespace {

// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  // Writes `say "hi"\` followed by a newline as "say \"hi\"\\\n", with the outer quotes added.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        // The cast to unsigned char keeps bytes of 0x80 and above from reading as negative, which
        // would wrongly pass the < 0x20 test. Those bytes are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Only HttpStatus and JsonRpcError carry value_, e.g. http_503 or jsonrpc_-32601. The code is
// signed, so INT64_MIN prints in full.
std::string IpcPhase::to_string() const {
  switch (kind_) {
    case Kind::Connect:
      return "connect";
    case Kind::Write:
      return "write";
    case Kind::Read:
      return "read";
    case Kind::InvalidJson:
      return "invalid_json";
    case Kind::HttpStatus:
      return fmt::format("http_{}", value_);
    case Kind::NoResult:
      return "no_result";
    case Kind::JsonRpcError:
      return fmt::format("jsonrpc_{}", value_);
    case Kind::Serialization:
      return "serialization";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "unknown";
}

std::string IpcPhase::debug_string() const {
  switch (kind_) {
    case Kind::Connect:
      return "Connect";
    case Kind::Write:
      return "Write";
    case Kind::Read:
      return "Read";
    case Kind::InvalidJson:
      return "InvalidJson";
    case Kind::HttpStatus:
      return fmt::format("HttpStatus({})", value_);
    case Kind::NoResult:
      return "NoResult";
    case Kind::JsonRpcError:
      return fmt::format("JsonRpcError({})", value_);
    case Kind::Serialization:
      return "Serialization";
  }
  return "Unknown";
}

// Kinds that share a payload type, such as Storage and Serialization with text, differ only by
// kind_. The defaulted equality compares kind_ too, so storage("a") and serialization("a") are
// unequal.
KelvarnError KelvarnError::config(std::string text) {
  return {Kind::Config, std::move(text)};
}
KelvarnError KelvarnError::spine_not_found(const Uuid& spine_id) {
  return {Kind::SpineNotFound, spine_id};
}
KelvarnError KelvarnError::entry_not_found(const Hash32& entry_hash) {
  return {Kind::EntryNotFound, entry_hash};
}
KelvarnError KelvarnError::certificate_not_found(const Uuid& cert_id) {
  return {Kind::CertificateNotFound, cert_id};
}
KelvarnError KelvarnError::chain_validation(std::uint64_t index, std::string reason) {
  return {Kind::ChainValidation, ChainValidationInfo{index, std::move(reason)}};
}
KelvarnError KelvarnError::signature_verification(std::string text) {
  return {Kind::SignatureVerification, std::move(text)};
}
KelvarnError KelvarnError::spine_sealed(const Uuid& spine_id) {
  return {Kind::SpineSealed, spine_id};
}
KelvarnError KelvarnError::invalid_entry_type(std::string text) {
  return {Kind::InvalidEntryType, std::move(text)};
}
KelvarnError KelvarnError::certificate_exists(const Uuid& cert_id) {
  return {Kind::CertificateExists, cert_id};
}
// monostate carries nothing, so every payload accessor returns null and debug_string falls through
// to the bare kind name.
KelvarnError KelvarnError::not_certificate_owner() {
  return {Kind::NotCertificateOwner, std::monostate{}};
}
KelvarnError KelvarnError::certificate_loaned(const Uuid& cert_id) {
  return {Kind::CertificateLoaned, cert_id};
}
KelvarnError KelvarnError::escrow_not_found(const Uuid& escrow_id) {
  return {Kind::EscrowNotFound, escrow_id};
}
KelvarnError KelvarnError::loan_terms_violation(std::string text) {
  return {Kind::LoanTermsViolation, std::move(text)};
}
KelvarnError KelvarnError::storage(std::string text) {
  return {Kind::Storage, std::move(text)};
}
KelvarnError KelvarnError::serialization(std::string text) {
  return {Kind::Serialization, std::move(text)};
}
KelvarnError KelvarnError::internal(std::string text) {
  return {Kind::Internal, std::move(text)};
}
KelvarnError KelvarnError::capability_unavailable(std::string text) {
  return {Kind::CapabilityUnavailable, std::move(text)};
}
KelvarnError KelvarnError::capability_provider(std::string capability, std::string message) {
  return {Kind::CapabilityProvider,
          CapabilityProviderInfo{std::move(capability), std::move(message)}};
}
KelvarnError KelvarnError::ipc(IpcPhase phase, std::string message) {
  return {Kind::Ipc, IpcInfo{phase, std::move(message)}};
}
KelvarnError KelvarnError::network(std::string text) {
  return {Kind::Network, std::move(text)};
}
KelvarnError KelvarnError::invalid_data(std::string text) {
  return {Kind::InvalidData, std::move(text)};
}

// Returns the enumerator's spelling; debug_string uses it as the leading name.
std::string_view KelvarnError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Config:
      return "Config";
    case Kind::SpineNotFound:
      return "SpineNotFound";
    case Kind::EntryNotFound:
      return "EntryNotFound";
    case Kind::CertificateNotFound:
      return "CertificateNotFound";
    case Kind::ChainValidation:
      return "ChainValidation";
    case Kind::SignatureVerification:
      return "SignatureVerification";
    case Kind::SpineSealed:
      return "SpineSealed";
    case Kind::InvalidEntryType:
      return "InvalidEntryType";
    case Kind::CertificateExists:
      return "CertificateExists";
    case Kind::NotCertificateOwner:
      return "NotCertificateOwner";
    case Kind::CertificateLoaned:
      return "CertificateLoaned";
    case Kind::EscrowNotFound:
      return "EscrowNotFound";
    case Kind::LoanTermsViolation:
      return "LoanTermsViolation";
    case Kind::Storage:
      return "Storage";
    case Kind::Serialization:
      return "Serialization";
    case Kind::Internal:
      return "Internal";
    case Kind::CapabilityUnavailable:
      return "CapabilityUnavailable";
    case Kind::CapabilityProvider:
      return "CapabilityProvider";
    case Kind::Ipc:
      return "Ipc";
    case Kind::Network:
      return "Network";
    case Kind::InvalidData:
      return "InvalidData";
  }
  return "Unknown";
}

// Kinds that break out of the switch share the payload append at the end. ChainValidation,
// NotCertificateOwner, CapabilityProvider and Ipc return their whole text here instead.
std::string KelvarnError::to_string() const {
  // The fixed text before the payload; the payload follows it.
  std::string_view prefix;
  switch (kind_) {
    case Kind::Config:
      prefix = "configuration error: ";
      break;
    case Kind::SpineNotFound:
      prefix = "spine not found: ";
      break;
    case Kind::EntryNotFound:
      prefix = "entry not found: ";
      break;
    case Kind::CertificateNotFound:
      prefix = "certificate not found: ";
      break;
    case Kind::ChainValidation: {
      const auto& info = std::get<ChainValidationInfo>(payload_);
      // Formats the index as unsigned, so 18446744073709551615 prints in full, and an empty reason
      // leaves the text ending in ": ".
      return fmt::format("chain validation error at index {}: {}", info.index, info.reason);
    }
    case Kind::SignatureVerification:
      prefix = "signature verification failed: ";
      break;
    case Kind::SpineSealed:
      prefix = "spine is sealed: ";
      break;
    case Kind::InvalidEntryType:
      prefix = "invalid entry type: ";
      break;
    case Kind::CertificateExists:
      prefix = "certificate already exists: ";
      break;
    case Kind::NotCertificateOwner:
      return "not certificate owner";
    case Kind::CertificateLoaned:
      prefix = "certificate is loaned: ";
      break;
    case Kind::EscrowNotFound:
      prefix = "escrow not found: ";
      break;
    case Kind::LoanTermsViolation:
      prefix = "loan terms violation: ";
      break;
    case Kind::Storage:
      prefix = "storage error: ";
      break;
    case Kind::Serialization:
      prefix = "serialization error: ";
      break;
    case Kind::Internal:
      prefix = "internal error: ";
      break;
    case Kind::CapabilityUnavailable:
      prefix = "capability unavailable: ";
      break;
    case Kind::CapabilityProvider: {
      const auto& info = std::get<CapabilityProviderInfo>(payload_);
      return fmt::format("capability provider error ({}): {}", info.capability, info.message);
    }
    case Kind::Ipc: {
      const auto& info = std::get<IpcInfo>(payload_);
      return fmt::format("ipc error ({}): {}", info.phase.to_string(), info.message);
    }
    case Kind::Network:
      prefix = "network error: ";
      break;
    case Kind::InvalidData:
      prefix = "invalid data: ";
      break;
  }
  std::string out(prefix);
  // The variant holds one alternative, so at most one branch appends. For an EntryNotFound hash,
  // fmt_hash_hex gives a short form: the tests show the first eight bytes' hex.
  if (const auto* text_payload = text()) {
    out += *text_payload;
  } else if (const auto* id = uuid()) {
    out += id->to_string();
  } else if (const auto* entry_hash = hash()) {
    out += fmt_hash_hex(*entry_hash);
  }
  return out;
}

std::string KelvarnError::debug_string() const {
  // The checks follow the payload type, not the kind. Single-value payloads go in parentheses,
  // structured ones in braces with named fields, and monostate gives the name alone.
  const std::string_view name = kind_name(kind_);
  if (const auto* text_payload = text())
    return fmt::format("{}({})", name, debug_quoted(*text_payload));
  if (const auto* id = uuid()) return fmt::format("{}({})", name, id->to_string());
  if (const auto* entry_hash = hash()) {
    // hash_hex_full writes every byte, unlike the short form of to_string, so two hashes with the
    // same head still differ here.
    return fmt::format("{}({})", name, hash_hex_full(*entry_hash));
  }
  if (const auto* info = as_chain_validation()) {
    return fmt::format("{} {{ index: {}, reason: {} }}", name, info->index,
                       debug_quoted(info->reason));
  }
  if (const auto* info = as_capability_provider()) {
    return fmt::format("{} {{ capability: {}, message: {} }}", name, debug_quoted(info->capability),
                       debug_quoted(info->message));
  }
  if (const auto* info = as_ipc()) {
    return fmt::format("{} {{ phase: {}, message: {} }}", name, info->phase.debug_string(),
                       debug_quoted(info->message));
  }
  return std::string(name);
}

namespace detail {

void fatal_exit(std::string_view context, std::string_view display) {
  // The flush is needed because std::_Exit skips destructors, atexit handlers and stream flushing,
  // and buffered log lines would be lost.
  logs::error().error("fatal: {}: {}", context, display);
  flush_logs();
  std::_Exit(1);
}

}  // namespace detail

std::optional<std::string> exception_what(std::exception_ptr failure) {
  // Rethrowing is the only way to look inside an exception_ptr. The pointer must not be null, as
  // rethrowing a null one is undefined.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::nullopt;
  }
}

std::string failure_text(std::exception_ptr failure) {
  // Falls back to "unknown failure" when the thrown object is not derived from std::exception.
  return exception_what(failure).value_or("unknown failure");
}

}  // namespace kelvarn::core
