#pragma once
// The security provider's client: one connection per handshake (preceded by
// the KLAR initiator in strict mode), and the three calls the responder
// makes on it, "klar.session.create", "klar.session.verify" and
// "klar.negotiate", with ids 1, 2 and 3.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/klar/environment.hpp"
#include "core/net/stream_io.hpp"
#include "core/transport/line_client.hpp"

namespace kelvarn::core::klar {

struct SessionCreateResult {
  std::string session_token;
  std::string server_ephemeral_pub;
  std::string challenge;
};

struct SessionVerifyResult {
  bool verified = false;
  std::optional<std::string> session_id;
  std::optional<std::string> cipher;
  std::optional<std::string> session_key;  // Base64 of a 32-byte key
};

struct NegotiateResult {
  std::string cipher;
  bool accepted = false;
};

struct VerifyParams {
  std::string session_token;
  std::string client_ephemeral_pub;
  std::string response;
  std::string preferred_cipher;
};

struct NegotiateParams {
  std::string session_token;
  std::string cipher;
};

// Readers of the results' JSON text, in object or array form (all fields, in
// the order above); the error is the reader's text.
std::expected<SessionCreateResult, std::string> read_session_create_result(std::string_view text);
std::expected<SessionVerifyResult, std::string> read_session_verify_result(std::string_view text);
std::expected<NegotiateResult, std::string> read_negotiate_result(std::string_view text);

class ProviderClient {
 public:
  // Connects (and in strict mode runs the initiator, whose failure fails the
  // connect with an Ipc Connect error and sends nothing) within one call
  // deadline.
  static asio::awaitable<Result<ProviderClient>> connect(
      const std::filesystem::path& socket, const KlarEnvironment& env,
      std::chrono::milliseconds limit = kLineCallTimeout);

  // Sends the family seed (Base64 of its bytes as set); without a seed fails
  // with the Ipc Connect error "FAMILY_SEED not set (checked FAMILY_SEED,
  // KLAR_FAMILY_SEED, and deprecated aliases)" and sends nothing.
  asio::awaitable<Result<SessionCreateResult>> session_create();
  asio::awaitable<Result<SessionVerifyResult>> session_verify(const VerifyParams& params);
  asio::awaitable<Result<NegotiateResult>> negotiate(const NegotiateParams& params);

  ProviderClient(ProviderClient&&) noexcept;
  ProviderClient& operator=(ProviderClient&&) noexcept;
  ~ProviderClient();

 private:
  struct Connection;
  explicit ProviderClient(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace kelvarn::core::klar
