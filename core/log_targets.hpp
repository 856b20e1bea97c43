#pragma once
// Every target the service logs under. Operators choose levels by these names
// and read them in each line, so they stay as they are even where a unit
// moved to another folder since.

#include "core/log.hpp"

namespace kelvarn::core::logs {

// The service as a whole: start-up, listeners, the main wait and shutdown.
inline constexpr LogTarget service{"kelvarn"};
inline constexpr LogTarget lifecycle{"kelvarn_core::service::lifecycle"};
inline constexpr LogTarget infant_discovery{"kelvarn_core::service::infant_discovery"};
inline constexpr LogTarget signals{"kelvarn_core::service::signals"};
inline constexpr LogTarget error{"kelvarn_core::error"};

// Settings read from the environment.
inline constexpr LogTarget env_resolution{"kelvarn_core::constants::env_resolution"};
inline constexpr LogTarget network_settings{"kelvarn_core::constants::network"};

// Calls to other services.
inline constexpr LogTarget transport_stream{"kelvarn_core::transport::stream"};
inline constexpr LogTarget lattix_api{"kelvarn_core::lattix_api"};
inline constexpr LogTarget discovery_client{"kelvarn_core::discovery_client"};
inline constexpr LogTarget gossip{"kelvarn_core::gossip"};
inline constexpr LogTarget crypto_provider{"kelvarn_core::traits::crypto_provider"};
inline constexpr LogTarget klar_client{"kelvarn_core::klar_client"};
inline constexpr LogTarget klar_provider_client{"kelvarn_core::klar::provider_client"};

// The authenticated channel's handshake.
inline constexpr LogTarget klar_handshake{"kelvarn_core::klar::handshake"};

// The front ends.
inline constexpr LogTarget jsonrpc{"kelvarn_api::jsonrpc"};
inline constexpr LogTarget jsonrpc_server{"kelvarn_api::jsonrpc::server"};
inline constexpr LogTarget jsonrpc_uds{"kelvarn_api::jsonrpc::uds"};
inline constexpr LogTarget protocol_negotiation{"kelvarn_api::protocol_negotiation"};
inline constexpr LogTarget binrpc_server{"kelvarn_api::binrpc_server"};
inline constexpr LogTarget binrpc_channel{"kelvarn_api::binrpc::channel"};
inline constexpr LogTarget binrpc_channel_filter{"kelvarn_api::binrpc::channel_filter"};
inline constexpr LogTarget binrpc_request{"kelvarn_api::binrpc::request"};

// Operations that call other services.
inline constexpr LogTarget integration_ops{"kelvarn_api::service::integration_ops"};
inline constexpr LogTarget klar_ops{"kelvarn_api::service::klar_ops"};

}  // namespace kelvarn::core::logs
