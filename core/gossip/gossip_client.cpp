/*
 * Turns ledger gossip events into key and value JSON and sends each one as a single line call to
 * the peer's socket, without the publisher waiting for the result. `event_key` and `event_value`
 * render an event; `inject_params` wraps both with a fixed topic and ttl. `inject` runs the call
 * through `call_line_peer`, and `inject_task` turns any outcome into one log line.
 * `GossipClient::publish` connects these steps: it takes an id and reserves a slot in a counter it
 * shares with the calls. It then spawns `inject_task` on the executor with a completion handler
 * that frees the slot.
 */
#include "core/gossip/gossip_client.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/log_targets.hpp"
#include "core/text/utf8.hpp"
#include "core/transport/line_client.hpp"

namespace kelvarn::core::gossip {

namespace {

// The two spellings of one kind: the dotted one heads the gossip key and the underscored one fills
// the value's "event" field.
struct KindNames {
  std::string_view key_prefix;
  std::string_view event;
};

KindNames names_of(GossipEventKind kind) {
  switch (kind) {
    case GossipEventKind::CasHave:
      return {"cas.have", "cas_have"};
    case GossipEventKind::BraidHead:
      return {"braid.head", "braid_head"};
    case GossipEventKind::SpineSealed:
      return {"spine.sealed", "spine_sealed"};
    case GossipEventKind::AnchorPublished:
      return {"anchor.published", "anchor_published"};
  }
  // Reached only for a value outside the four enumerators; it falls back to the CasHave names so
  // the function still returns.
  return {"cas.have", "cas_have"};
}

// Topic "data" and ttl 10 are the same for every event; only the key and value vary.
nlohmann::json inject_params(std::string key, nlohmann::json value) {
  nlohmann::json params = nlohmann::json::object();
  params["key"] = std::move(key);
  params["topic"] = "data";
  params["ttl"] = 10;
  params["value"] = std::move(value);
  return params;
}

// The call itself: connect, request line, reply line, all before one
// deadline; the gossip peer asks for no handshake. Each awaitable is bound to
// a local before it is awaited: g++ 12 destroys twice a temporary made in a
// co_await's arguments.
asio::awaitable<Result<void>> inject(std::string socket_path, std::uint64_t id,
                                     nlohmann::json params, std::chrono::milliseconds limit) {
  LinePeer peer{std::move(socket_path), logs::gossip.name, {}, std::nullopt};
  auto call = call_line_peer(std::move(peer), kLabel, kMethod, id, std::move(params), limit);
  auto reply = co_await std::move(call);
  // Only the error is kept; the reply's content is dropped because the caller needs nothing but
  // success or failure.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

}  // namespace

// For example, CasHave from "node-a" gives "cas.have:node-a:" followed by the spine id text, so
// every event of one kind for one spine from one node carries the same key.
std::string event_key(std::string_view node_id, const GossipEvent& event) {
  return fmt::format("{}:{}:{}", names_of(event.kind).key_prefix, node_id,
                     event.spine_id.to_string());
}

nlohmann::json event_value(const GossipEvent& event) {
  nlohmann::json value = nlohmann::json::object();
  value["event"] = names_of(event.kind).event;
  value["spine_id"] = event.spine_id.to_string();
  // Each kind writes only its own fields. A height is sent for CasHave and SpineSealed only, so a
  // BraidHead's height never leaves. An absent optional is left out, not written as null.
  switch (event.kind) {
    case GossipEventKind::CasHave:
      value["entry_hash"] = event.entry_hash;
      value["height"] = event.height;
      break;
    case GossipEventKind::BraidHead:
      value["entry_hash"] = event.entry_hash;
      if (event.subject_hash) value["subject_hash"] = *event.subject_hash;
      break;
    case GossipEventKind::SpineSealed:
      value["height"] = event.height;
      break;
    case GossipEventKind::AnchorPublished:
      value["entry_hash"] = event.entry_hash;
      if (event.chain) value["chain"] = *event.chain;
      break;
  }
  return value;
}

Result<void> interpret_inject_reply(std::string_view line) {
  auto outcome = interpret_line_reply(line, kLabel, kMethod);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
}

// Exceptions from building or awaiting the call are caught, so the detached task never ends by
// throwing; the error path and the exception path both end in the same single warning.
asio::awaitable<void> inject_task(std::string socket_path, std::string key, nlohmann::json value,
                                  std::uint64_t id, std::chrono::milliseconds limit) {
  std::string failure;
  try {
    // `key` is copied into the params, not moved, because the success log below still prints it.
    auto call = inject(std::move(socket_path), id, inject_params(key, std::move(value)), limit);
    auto outcome = co_await std::move(call);
    if (outcome) {
      logs::gossip().debug("gossip event injected key={}", key);
      co_return;
    }
    failure = outcome.error().to_string();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logs::gossip().warn("gossip.inject failed (non-fatal) error={}", failure);
}

// `utf8_lossy` replaces bytes of the path that are not valid UTF-8 instead of failing. The counter
// sits behind a shared_ptr so that completion handlers can still decrement it after the client is
// gone.
GossipClient::GossipClient(asio::any_io_executor executor, std::filesystem::path socket_path,
                           std::string node_id, std::chrono::milliseconds limit,
                           std::uint64_t first_id, std::size_t max_in_flight)
    : executor_(std::move(executor)),
      socket_path_(utf8_lossy(socket_path.native())),
      node_id_(std::move(node_id)),
      limit_(limit),
      request_id_(first_id),
      max_in_flight_(max_in_flight),
      in_flight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

void GossipClient::publish(const GossipEvent& event) {
  std::string key = event_key(node_id_, event);
  nlohmann::json value = event_value(event);
  // The id is taken before the capacity check, so a dropped event still uses one up; the ids of
  // the calls actually sent may therefore have gaps.
  const std::uint64_t id = request_id_.fetch_add(1, std::memory_order_relaxed);
  // `fetch_add` returns the count before the increment. With a maximum of 2 and two calls running,
  // a third publish sees 2 >= 2, undoes its increment and drops the event. Each increment is
  // atomic, so concurrent publishers cannot both slip past the limit.
  if (in_flight_->fetch_add(1) >= max_in_flight_) {
    in_flight_->fetch_sub(1);
    logs::gossip().warn("gossip.inject failed (non-fatal) error={} {}: {} calls in flight already",
                        kLabel, kMethod, max_in_flight_);
    return;
  }
  auto task = inject_task(socket_path_, std::move(key), std::move(value), id, limit_);
  // The handler runs whether the task returns or throws, so every reserved slot is released. It
  // holds its own copy of the shared_ptr.
  asio::co_spawn(executor_, std::move(task),
                 [in_flight = in_flight_](std::exception_ptr) { in_flight->fetch_sub(1); });
}

}  // namespace kelvarn::core::gossip
