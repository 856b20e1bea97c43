// Core failures as the front ends report them.

#include "api/service/api_error.hpp"

#include <gtest/gtest.h>

namespace kelvarn::api {
namespace {

using core::KelvarnError;

// Each case pairs a core failure with the full to_string text, so kind, prefix and detail are
// checked together.
TEST(ApiError, ConversionFromCoreFailures) {
  // The same id feeds every uuid-carrying case, so each expected text ends in it.
  const auto id = *core::Uuid::parse("0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90");
  // Only the first two bytes are set, so the expected short form, ab01 followed by zeros, shows
  // that the hex starts at byte 0.
  core::Hash32 h{};
  h[0] = 0xab;
  h[1] = 0x01;
  const std::vector<std::pair<KelvarnError, std::string>> cases = {
      {KelvarnError::not_certificate_owner(), "not certificate owner: not certificate owner"},
      {KelvarnError::spine_not_found(id), "spine not found: 0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90"},
      {KelvarnError::entry_not_found(h), "entry not found: ab01000000000000"},
      {KelvarnError::certificate_loaned(id),
       "invalid request: certificate is loaned: 0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90"},
      {KelvarnError::storage("disk"), "internal error: disk"},
      {KelvarnError::serialization("bad"), "serialization error: bad"},
      {KelvarnError::chain_validation(3, "previous hash mismatch"),
       "invalid request: chain validation at 3: previous hash mismatch"},
      {KelvarnError::ipc(core::IpcPhase::json_rpc_error(-32601), "nope"),
       "transport error: jsonrpc_-32601: nope"},
      {KelvarnError::capability_provider("sign", "down"),
       "internal error: capability provider (sign): down"},
      {KelvarnError::spine_sealed(id), "spine is sealed: 0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90"},
      {KelvarnError::config("x"), "invalid request: x"},
  };
  for (const auto& [core_error, text] : cases) {
    // The streamed debug string names the failing core error when a case does not match.
    EXPECT_EQ(api_error_from_core(core_error).to_string(), text) << core_error.debug_string();
  }
  // kind_name is the bare enumerator name, without the message prefix.
  EXPECT_EQ(api_error_from_core(KelvarnError::spine_sealed(id)).kind_name(), "SpineSealed");
}

}  // namespace
}  // namespace kelvarn::api
