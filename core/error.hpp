#pragma once
// The ledger core's error kinds, and the fatal exit for start-up failures.

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/values/hash.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::core {

// The step at which a call to another process failed.
class IpcPhase {
 public:
  enum class Kind : std::uint8_t {
    Connect,
    Write,
    Read,
    InvalidJson,
    HttpStatus,
    NoResult,
    JsonRpcError,
    Serialization,
  };

  static constexpr IpcPhase connect() { return IpcPhase(Kind::Connect, 0); }
  static constexpr IpcPhase write() { return IpcPhase(Kind::Write, 0); }
  static constexpr IpcPhase read() { return IpcPhase(Kind::Read, 0); }
  static constexpr IpcPhase invalid_json() { return IpcPhase(Kind::InvalidJson, 0); }
  static constexpr IpcPhase http_status(std::uint16_t status) {
    return IpcPhase(Kind::HttpStatus, status);
  }
  static constexpr IpcPhase no_result() { return IpcPhase(Kind::NoResult, 0); }
  static constexpr IpcPhase json_rpc_error(std::int64_t code) {
    return IpcPhase(Kind::JsonRpcError, code);
  }
  static constexpr IpcPhase serialization() { return IpcPhase(Kind::Serialization, 0); }

  constexpr Kind kind() const { return kind_; }
  // The HTTP status of HttpStatus; nothing for other phases.
  constexpr std::optional<std::uint16_t> status() const {
    if (kind_ != Kind::HttpStatus) return std::nullopt;
    return static_cast<std::uint16_t>(value_);
  }
  // The JSON-RPC error code of JsonRpcError; nothing for other phases.
  constexpr std::optional<std::int64_t> code() const {
    if (kind_ != Kind::JsonRpcError) return std::nullopt;
    return value_;
  }

  // "connect", "write", "read", "invalid_json", "http_{status}", "no_result",
  // "jsonrpc_{code}", "serialization".
  std::string to_string() const;
  // The phase's name, with its number in parentheses: "Connect", "HttpStatus(503)".
  std::string debug_string() const;

  friend constexpr bool operator==(const IpcPhase&, const IpcPhase&) = default;

 private:
  constexpr IpcPhase(Kind kind, std::int64_t value) : kind_(kind), value_(value) {}

  Kind kind_;
  std::int64_t value_;  // status or code; 0 for phases without a number
};

// Every failure the ledger core reports. The kinds are fixed, in this order
// (the order is the kind's number), each with a fixed payload and display text.
class KelvarnError {
 public:
  enum class Kind : std::uint8_t {
    Config,
    SpineNotFound,
    EntryNotFound,
    CertificateNotFound,
    ChainValidation,
    SignatureVerification,
    SpineSealed,
    InvalidEntryType,
    CertificateExists,
    NotCertificateOwner,
    CertificateLoaned,
    EscrowNotFound,
    LoanTermsViolation,
    Storage,
    Serialization,
    Internal,
    CapabilityUnavailable,
    CapabilityProvider,
    Ipc,
    Network,
    InvalidData,
  };

  // Payloads of the kinds with named fields.
  struct ChainValidationInfo {
    std::uint64_t index;
    std::string reason;
    friend bool operator==(const ChainValidationInfo&, const ChainValidationInfo&) = default;
  };
  struct CapabilityProviderInfo {
    std::string capability;
    std::string message;
    friend bool operator==(const CapabilityProviderInfo&, const CapabilityProviderInfo&) = default;
  };
  struct IpcInfo {
    IpcPhase phase;
    std::string message;
    friend bool operator==(const IpcInfo&, const IpcInfo&) = default;
  };

  static KelvarnError config(std::string text);
  static KelvarnError spine_not_found(const Uuid& spine_id);
  static KelvarnError entry_not_found(const Hash32& entry_hash);
  static KelvarnError certificate_not_found(const Uuid& cert_id);
  static KelvarnError chain_validation(std::uint64_t index, std::string reason);
  static KelvarnError signature_verification(std::string text);
  static KelvarnError spine_sealed(const Uuid& spine_id);
  static KelvarnError invalid_entry_type(std::string text);
  static KelvarnError certificate_exists(const Uuid& cert_id);
  static KelvarnError not_certificate_owner();
  static KelvarnError certificate_loaned(const Uuid& cert_id);
  static KelvarnError escrow_not_found(const Uuid& escrow_id);
  static KelvarnError loan_terms_violation(std::string text);
  static KelvarnError storage(std::string text);
  static KelvarnError serialization(std::string text);
  static KelvarnError internal(std::string text);
  static KelvarnError capability_unavailable(std::string text);
  static KelvarnError capability_provider(std::string capability, std::string message);
  static KelvarnError ipc(IpcPhase phase, std::string message);
  static KelvarnError network(std::string text);
  static KelvarnError invalid_data(std::string text);

  Kind kind() const { return kind_; }

  // Payload access. Each returns null when the kind does not carry that payload.
  // The text of the single-text kinds (Config, SignatureVerification, ..., InvalidData).
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  // The identifier of SpineNotFound, CertificateNotFound, SpineSealed,
  // CertificateExists, CertificateLoaned, EscrowNotFound.
  const Uuid* uuid() const { return std::get_if<Uuid>(&payload_); }
  // The entry hash of EntryNotFound.
  const Hash32* hash() const { return std::get_if<Hash32>(&payload_); }
  const ChainValidationInfo* as_chain_validation() const {
    return std::get_if<ChainValidationInfo>(&payload_);
  }
  const CapabilityProviderInfo* as_capability_provider() const {
    return std::get_if<CapabilityProviderInfo>(&payload_);
  }
  const IpcInfo* as_ipc() const { return std::get_if<IpcInfo>(&payload_); }

  // The display text, e.g. "spine not found: 0190...". Log lines and wrapping texts use it.
  std::string to_string() const;
  // For diagnostics: the kind's name and its payload, e.g. `Config("bad port")`,
  // `SpineSealed(0190...)`, `ChainValidation { index: 5, reason: "gap" }`.
  std::string debug_string() const;

  // The kind's name as declared ("SpineNotFound").
  static std::string_view kind_name(Kind kind);

  friend bool operator==(const KelvarnError&, const KelvarnError&) = default;

 private:
  using Payload = std::variant<std::monostate, std::string, Uuid, Hash32, ChainValidationInfo,
                               CapabilityProviderInfo, IpcInfo>;
  KelvarnError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, KelvarnError>;

// An error that has a display text: a to_string() member, or else a fmt formatting.
template <class E>
concept HasDisplayText = requires(const E& error) {
  { error.to_string() } -> std::convertible_to<std::string>;
}
|| fmt::is_formattable<E>::value;

namespace detail {

template <class E>
std::string display_text(const E& error) {
  if constexpr (requires {
                  { error.to_string() } -> std::convertible_to<std::string>;
                }) {
    return error.to_string();
  } else {
    return fmt::format("{}", error);
  }
}

// Logs "fatal: {context}: {display}" at error level under kelvarn_core::error,
// flushes the logs and ends the process with status 1.
[[noreturn]] void fatal_exit(std::string_view context, std::string_view display);

}  // namespace detail

// For start-up steps the service cannot get past: returns the value of a
// success; on failure logs one error line and ends the process with status 1
// at once, without running destructors or any shutdown sequence.
template <class T, HasDisplayText E>
T exit_on_error(std::expected<T, E> result, std::string_view context) {
  if (!result.has_value()) detail::fatal_exit(context, detail::display_text(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The what() of a caught exception derived from std::exception; none for
// anything else thrown.
std::optional<std::string> exception_what(std::exception_ptr failure);

// The text of a caught exception: its what(), or "unknown failure".
std::string failure_text(std::exception_ptr failure);

}  // namespace kelvarn::core

template <>
struct fmt::formatter<kelvarn::core::IpcPhase> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kelvarn::core::IpcPhase& phase, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(phase.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<kelvarn::core::KelvarnError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kelvarn::core::KelvarnError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
