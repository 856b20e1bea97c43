#pragma once
// The ledger's client of the gossip peer hollowFen. Every event becomes one
// newline-delimited JSON-RPC 2.0 call "gossip.inject" on a connection of its
// own, run by a task that the publisher does not wait for: the ledger
// operation that published the event never waits for the peer and never
// fails because of it. The outcome is only logged, under the target
// "kelvarn_core::gossip": DEBUG "gossip event injected key={}" or WARN
// "gossip.inject failed (non-fatal) error={}". Nothing is queued or retried.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json/nlohmann.hpp"
#include "core/service/gossip_publisher.hpp"

namespace kelvarn::core::gossip {

// Opens every error text of a call.
inline constexpr std::string_view kLabel = "hollowFen gossip";
inline constexpr std::string_view kMethod = "gossip.inject";
// The one time limit of a call: connecting, writing the request and reading
// the reply, together.
inline constexpr std::chrono::milliseconds kInjectTimeout{10000};
// Calls in flight at once; an event published past it is dropped with the
// warning, so a peer that stops answering cannot pile up connections.
inline constexpr std::size_t kMaxInFlight = 256;

// "cas.have:{node}:{spine}", "braid.head:…", "spine.sealed:…",
// "anchor.published:…", the spine id as hyphenated lower-case text.
std::string event_key(std::string_view node_id, const GossipEvent& event);

// The event as a JSON object: "event" ("cas_have", "braid_head",
// "spine_sealed", "anchor_published") and the kind's own fields (spine_id as
// text, hashes as arrays of 32 integers, height as an integer, chain as a
// string); an absent subject_hash or chain is left out.
nlohmann::json event_value(const GossipEvent& event);

// Takes one reply line apart: success when it is an object with "result" and
// no "error". Ipc errors: InvalidJson "hollowFen gossip gossip.inject response
// parse: {}", JsonRpcError(code or -1) "hollowFen gossip gossip.inject:
// {message or "unknown error"}", NoResult "… missing result field".
Result<void> interpret_inject_reply(std::string_view line);

// One call on a fresh connection to `socket_path`, bounded by `limit`, with
// its outcome logged. The request line: {"id","jsonrpc":"2.0","method":
// "gossip.inject","params":{"key","topic":"data","ttl":10,"value"}}, keys
// sorted. The reply line may be at most 1 MiB. Never throws.
asio::awaitable<void> inject_task(std::string socket_path, std::string key, nlohmann::json value,
                                  std::uint64_t id, std::chrono::milliseconds limit);

class GossipClient final : public GossipPublisher {
 public:
  // Calls run on `executor`; ids count up from `first_id`.
  GossipClient(asio::any_io_executor executor, std::filesystem::path socket_path,
               std::string node_id, std::chrono::milliseconds limit = kInjectTimeout,
               std::uint64_t first_id = 1, std::size_t max_in_flight = kMaxInFlight);

  // Builds the key and value, takes the next id and starts the call; returns
  // at once. Safe from any thread.
  void publish(const GossipEvent& event) override;

  // The peer's socket as the calls name it (lossy UTF-8 text).
  const std::string& socket_path() const { return socket_path_; }
  const std::string& node_id() const { return node_id_; }

 private:
  asio::any_io_executor executor_;
  std::string socket_path_;
  std::string node_id_;
  std::chrono::milliseconds limit_;
  std::atomic<std::uint64_t> request_id_;
  std::size_t max_in_flight_;
  // Shared with the calls, which may outlive the client.
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
};

}  // namespace kelvarn::core::gossip
