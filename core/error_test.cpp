/*
 * Checks the error types through their public texts. It covers the display text of each kind, the
 * pinned numbers of three kinds, and the IpcPhase texts and number accessors. It also checks debug
 * rendering with escapes, payload accessors and equality, and exit_on_error on success and in
 * death tests that read the single fatal line on stderr.
 */
#include "core/error.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace kelvarn::core {
namespace {

using Kind = KelvarnError::Kind;

// One fixed identifier is reused for every kind that carries an identifier; kIdText is the text it
// must display as.
constexpr Uuid kId{{0x01, 0x90, 0xa3, 0x4f, 0x7b, 0x2c, 0x7d, 0x11, 0x8e, 0x0f, 0xab, 0xcd, 0xef,
                    0x01, 0x23, 0x45}};
constexpr std::string_view kIdText = "0190a34f-7b2c-7d11-8e0f-abcdef012345";

// The eight fixed head bytes overwrite the start of a hash filled with tail. Display shows only
// the head, so tails 0x00 and 0xEE give the same text, while debug_string shows the tail bytes
// too.
Hash32 hash_with_tail(std::uint8_t tail) {
  Hash32 h{};
  h.fill(tail);
  const std::uint8_t head[] = {0xAB, 0x01, 0x00, 0xFF, 0x10, 0x20, 0x30, 0x40};
  std::copy(std::begin(head), std::end(head), h.begin());
  return h;
}

struct DisplayCase {
  KelvarnError error;
  Kind kind;
  std::string display;
};

TEST(KelvarnErrorTest, DisplayTextOfEveryKind) {
  const std::string id(kIdText);
  const std::vector<DisplayCase> cases = {
      {KelvarnError::config("bad port"), Kind::Config, "configuration error: bad port"},
      {KelvarnError::spine_not_found(kId), Kind::SpineNotFound, "spine not found: " + id},
      {KelvarnError::entry_not_found(hash_with_tail(0x00)), Kind::EntryNotFound,
       "entry not found: ab0100ff10203040"},
      {KelvarnError::entry_not_found(hash_with_tail(0xEE)), Kind::EntryNotFound,
       "entry not found: ab0100ff10203040"},
      {KelvarnError::certificate_not_found(kId), Kind::CertificateNotFound,
       "certificate not found: " + id},
      {KelvarnError::chain_validation(5, "previous hash mismatch"), Kind::ChainValidation,
       "chain validation error at index 5: previous hash mismatch"},
      {KelvarnError::chain_validation(18446744073709551615u, ""), Kind::ChainValidation,
       "chain validation error at index 18446744073709551615: "},
      {KelvarnError::signature_verification("bad sig"), Kind::SignatureVerification,
       "signature verification failed: bad sig"},
      {KelvarnError::spine_sealed(kId), Kind::SpineSealed, "spine is sealed: " + id},
      {KelvarnError::invalid_entry_type("x"), Kind::InvalidEntryType, "invalid entry type: x"},
      {KelvarnError::certificate_exists(kId), Kind::CertificateExists,
       "certificate already exists: " + id},
      {KelvarnError::not_certificate_owner(), Kind::NotCertificateOwner, "not certificate owner"},
      {KelvarnError::certificate_loaned(kId), Kind::CertificateLoaned,
       "certificate is loaned: " + id},
      {KelvarnError::escrow_not_found(kId), Kind::EscrowNotFound, "escrow not found: " + id},
      {KelvarnError::loan_terms_violation("expired"), Kind::LoanTermsViolation,
       "loan terms violation: expired"},
      {KelvarnError::storage("disk"), Kind::Storage, "storage error: disk"},
      {KelvarnError::serialization("eof"), Kind::Serialization, "serialization error: eof"},
      {KelvarnError::internal("oops"), Kind::Internal, "internal error: oops"},
      {KelvarnError::capability_unavailable("signing"), Kind::CapabilityUnavailable,
       "capability unavailable: signing"},
      {KelvarnError::capability_provider("signing", "timed out"), Kind::CapabilityProvider,
       "capability provider error (signing): timed out"},
      {KelvarnError::ipc(IpcPhase::json_rpc_error(-32601), "Method not found"), Kind::Ipc,
       "ipc error (jsonrpc_-32601): Method not found"},
      {KelvarnError::ipc(IpcPhase::http_status(503), "unavailable"), Kind::Ipc,
       "ipc error (http_503): unavailable"},
      {KelvarnError::ipc(IpcPhase::connect(), "refused"), Kind::Ipc,
       "ipc error (connect): refused"},
      {KelvarnError::network("down"), Kind::Network, "network error: down"},
      {KelvarnError::invalid_data("{}: not text"), Kind::InvalidData, "invalid data: {}: not text"},
  };
  // SCOPED_TRACE tags any failure with the expected text. Each row checks kind(), to_string() and
  // the fmt formatter, which must agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
  // Pins the enumerator numbers, since the header makes the declaration order each kind's number.
  EXPECT_EQ(static_cast<int>(Kind::Config), 0);
  EXPECT_EQ(static_cast<int>(Kind::NotCertificateOwner), 9);
  EXPECT_EQ(static_cast<int>(Kind::InvalidData), 20);
}

// The extremes 65535 and INT64_MIN print in full. status() and code() each answer only for their
// own phase.
TEST(KelvarnErrorTest, IpcPhaseTexts) {
  const std::vector<std::pair<IpcPhase, std::string>> cases = {
      {IpcPhase::connect(), "connect"},
      {IpcPhase::write(), "write"},
      {IpcPhase::read(), "read"},
      {IpcPhase::invalid_json(), "invalid_json"},
      {IpcPhase::http_status(503), "http_503"},
      {IpcPhase::http_status(65535), "http_65535"},
      {IpcPhase::no_result(), "no_result"},
      {IpcPhase::json_rpc_error(-32601), "jsonrpc_-32601"},
      {IpcPhase::json_rpc_error(INT64_MIN), "jsonrpc_-9223372036854775808"},
      {IpcPhase::serialization(), "serialization"},
  };
  for (const auto& [phase, text] : cases) {
    EXPECT_EQ(phase.to_string(), text);
    EXPECT_EQ(fmt::format("{}", phase), text);
  }
  EXPECT_EQ(IpcPhase::http_status(503).status(), 503);
  EXPECT_EQ(IpcPhase::http_status(503).code(), std::nullopt);
  EXPECT_EQ(IpcPhase::json_rpc_error(-32601).code(), -32601);
  EXPECT_EQ(IpcPhase::connect().status(), std::nullopt);
}

TEST(KelvarnErrorTest, DebugRendering) {
  const std::vector<std::pair<KelvarnError, std::string>> cases = {
      {KelvarnError::config("say \"hi\"\\\n"), R"(Config("say \"hi\"\\\n"))"},
      {KelvarnError::spine_sealed(kId), "SpineSealed(" + std::string(kIdText) + ")"},
      {KelvarnError::entry_not_found(hash_with_tail(0xEE)),
       "EntryNotFound(ab0100ff10203040eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee)"},
      {KelvarnError::not_certificate_owner(), "NotCertificateOwner"},
      {KelvarnError::chain_validation(5, "gap"), R"(ChainValidation { index: 5, reason: "gap" })"},
      {KelvarnError::capability_provider("signing", "down"),
       R"(CapabilityProvider { capability: "signing", message: "down" })"},
      {KelvarnError::ipc(IpcPhase::http_status(503), "x"),
       R"(Ipc { phase: HttpStatus(503), message: "x" })"},
      {KelvarnError::ipc(IpcPhase::read(), "\x01"), R"(Ipc { phase: Read, message: "\u{1}" })"},
  };
  for (const auto& [error, debug] : cases) EXPECT_EQ(error.debug_string(), debug);
  EXPECT_EQ(IpcPhase::json_rpc_error(-32601).debug_string(), "JsonRpcError(-32601)");
}

// Only the accessor matching the stored payload is non-null. Equality takes the kind into account,
// not just the payload.
TEST(KelvarnErrorTest, PayloadAccess) {
  const auto ipc = KelvarnError::ipc(IpcPhase::json_rpc_error(-32601), "nope");
  ASSERT_NE(ipc.as_ipc(), nullptr);
  EXPECT_EQ(ipc.as_ipc()->phase.code(), -32601);
  EXPECT_EQ(ipc.as_ipc()->message, "nope");
  EXPECT_EQ(ipc.text(), nullptr);
  EXPECT_EQ(ipc.as_capability_provider(), nullptr);

  const auto sealed = KelvarnError::spine_sealed(kId);
  ASSERT_NE(sealed.uuid(), nullptr);
  EXPECT_EQ(*sealed.uuid(), kId);
  EXPECT_EQ(sealed.hash(), nullptr);

  const auto chain = KelvarnError::chain_validation(7, "r");
  ASSERT_NE(chain.as_chain_validation(), nullptr);
  EXPECT_EQ(chain.as_chain_validation()->index, 7u);

  EXPECT_EQ(KelvarnError::storage("a"), KelvarnError::storage("a"));
  EXPECT_NE(KelvarnError::storage("a"), KelvarnError::serialization("a"));
}

// Covers a value, void, and a move-only unique_ptr that must be moved out of the Result. None of
// the successes may log a line.
TEST(ExitOnErrorTest, SuccessReturnsValueWithoutLogging) {
  LogCapture capture;
  EXPECT_EQ(exit_on_error(Result<int>(42), "Failed to start lifecycle manager"), 42);
  exit_on_error(Result<void>(), "Failed to start lifecycle manager");
  auto owned = exit_on_error(Result<std::unique_ptr<int>>(std::make_unique<int>(7)), "step");
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 7);
  EXPECT_TRUE(capture.lines().empty());
}

// Stands in for an error type with its own display text, such as an address-parse error.
struct AddrParseError {
  // Takes the to_string branch of display_text; the type has no fmt formatter.
  std::string to_string() const { return "invalid socket address syntax"; }
};

TEST(ExitOnErrorDeathTest, FailureLogsOneFatalLineAndExitsWithOne) {
  // The threadsafe style re-runs the test binary for each death check, so the child starts clean.
  // The anchored pattern requires stderr to hold exactly one line, ending with the fatal text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole of stderr must be the one fatal line.
  EXPECT_EXIT(exit_on_error(Result<int>(std::unexpected(KelvarnError::internal("conflict"))),
                            "Security configuration conflict"),
              testing::ExitedWithCode(1),
              "^[^\n]* ERROR kelvarn_core::error: fatal: Security configuration conflict: "
              "internal error: conflict\n$");
  EXPECT_EXIT(exit_on_error(std::expected<void, AddrParseError>(std::unexpected(AddrParseError{})),
                            "Invalid bind address"),
              testing::ExitedWithCode(1),
              "^[^\n]* ERROR kelvarn_core::error: fatal: Invalid bind address: "
              "invalid socket address syntax\n$");
  // A formattable error without to_string, and braces in the context taken literally.
  EXPECT_EXIT(exit_on_error(std::expected<int, std::string>(std::unexpected("boom")), "step {}"),
              testing::ExitedWithCode(1), "fatal: step \\{\\}: boom\n$");
}

}  // namespace
}  // namespace kelvarn::core
