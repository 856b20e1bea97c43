/*
 * Implements the security provider's client. connect opens one line peer to the provider's socket
 * within a single deadline and wraps the stream in a Connection. Each of the three calls builds
 * its params, runs one line exchange with a fresh deadline of its own, and reads the result text
 * into a typed record. The Connection owns the stream, a buffered reader over it, a copy of the
 * environment and the per-call limit, and all calls share them.
 */
#include "core/klar/provider_client.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/crypto/base64.hpp"
#include "core/crypto/crypto.hpp"
#include "core/json/nlohmann.hpp"
#include "core/klar/initiator.hpp"
#include "core/log_targets.hpp"

namespace kelvarn::core::klar {

namespace {

constexpr std::string_view kProviderLabel = "KLAR provider";

}  // namespace

struct ProviderClient::Connection {
  // reader is built from *stream after stream has taken ownership, which the members' declaration
  // order below guarantees.
  Connection(std::unique_ptr<ByteStream> s, KlarEnvironment e, std::chrono::milliseconds l)
      : stream(std::move(s)), reader(*stream), env(std::move(e)), limit(l) {}

  // One call: its own deadline over the write and the reply, then the
  // result's record.
  template <class T>
  asio::awaitable<Result<T>> call(std::string_view method, std::uint64_t id, nlohmann::json params,
                                  std::expected<T, std::string> (*read)(std::string_view)) {
    // The deadline starts at each call, not at connect, so every call gets the whole limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto exchange = line_exchange(*stream, reader, kProviderLabel, method, id, std::move(params),
                                  deadline, limit);
    auto text = co_await std::move(exchange);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto record = read(*text);
    crypto::wipe(*text);  // it may hold the session key
    // A reader failure, such as a missing field, becomes the InvalidJson error "KLAR provider
    // {method} result deserialize: ...", distinct from the exchange's own "response parse" error.
    if (!record) {
      co_return std::unexpected(KelvarnError::ipc(
          IpcPhase::invalid_json(),
          fmt::format("{} {} result deserialize: {}", kProviderLabel, method, record.error())));
    }
    co_return std::move(*record);
  }

  std::unique_ptr<ByteStream> stream;
  BufferedReader reader;
  KlarEnvironment env;
  std::chrono::milliseconds limit;
};

ProviderClient::ProviderClient(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
ProviderClient::ProviderClient(ProviderClient&&) noexcept = default;
ProviderClient& ProviderClient::operator=(ProviderClient&&) noexcept = default;
ProviderClient::~ProviderClient() = default;

asio::awaitable<Result<ProviderClient>> ProviderClient::connect(const std::filesystem::path& socket,
                                                                const KlarEnvironment& env,
                                                                std::chrono::milliseconds limit) {
  // One deadline, taken once here, bounds the whole connect step.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const LinePeer peer = provider_peer(socket.string(), env, logs::klar_provider_client.name,
                                      "KLAR client handshake to provider failed");
  auto open = connect_line_peer(peer, deadline, limit);
  auto stream = co_await std::move(open);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return ProviderClient(std::make_unique<Connection>(std::move(*stream), env, limit));
}

asio::awaitable<Result<SessionCreateResult>> ProviderClient::session_create() {
  // A missing hook and a hook that returns no seed fail alike, before anything is written.
  std::optional<std::string> seed =
      connection_->env.family_seed ? connection_->env.family_seed() : std::nullopt;
  if (!seed) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::connect(),
        "FAMILY_SEED not set (checked FAMILY_SEED, KLAR_FAMILY_SEED, and deprecated aliases)"));
  }
  // The seed goes as it is set, untrimmed: the provider judges it. Its
  // Base64 text moves into the request, which the exchange wipes.
  nlohmann::json params = nlohmann::json::object();
  params["family_seed"] = crypto::base64_encode(*seed);
  // The plain copy is wiped as soon as its Base64 form exists, leaving the request, which the
  // exchange wipes, as the only holder.
  crypto::wipe(*seed);
  auto call = connection_->call<SessionCreateResult>("klar.session.create", 1, std::move(params),
                                                     &read_session_create_result);
  auto created = co_await std::move(call);
  if (created) {
    // Only the session token is logged, at debug level; the challenge and the server key are not.
    logs::klar_handshake().debug("KLAR: session created: {}", created->session_token);
  }
  co_return created;
}

asio::awaitable<Result<SessionVerifyResult>> ProviderClient::session_verify(
    const VerifyParams& params) {
  // nlohmann's default object map sorts keys, so the request's params appear in key order whatever
  // the order written here.
  nlohmann::json object = {{"client_ephemeral_pub", params.client_ephemeral_pub},
                           {"preferred_cipher", params.preferred_cipher},
                           {"response", params.response},
                           {"session_token", params.session_token}};
  auto call = connection_->call<SessionVerifyResult>("klar.session.verify", 2, std::move(object),
                                                     &read_session_verify_result);
  co_return co_await std::move(call);
}

asio::awaitable<Result<NegotiateResult>> ProviderClient::negotiate(const NegotiateParams& params) {
  nlohmann::json object = {{"cipher", params.cipher}, {"session_token", params.session_token}};
  auto call = connection_->call<NegotiateResult>("klar.negotiate", 3, std::move(object),
                                                 &read_negotiate_result);
  co_return co_await std::move(call);
}

}  // namespace kelvarn::core::klar
