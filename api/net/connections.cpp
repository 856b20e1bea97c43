#include "api/net/connections.hpp"

#include <vector>

#include <asio/post.hpp>

#include "core/log.hpp"

namespace kelvarn::api::net {

// A connection as the registry holds it. `stream` and `stop` are touched on
// the connection's loop only.
struct ConnectionRegistry::Live {
  explicit Live(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  core::ByteStream* stream = nullptr;
  asio::cancellation_signal before_attach;
  bool stop = false;
};

std::shared_ptr<ConnectionRegistry> ConnectionRegistry::create(std::shared_ptr<core::Gate> gate) {
  if (!gate) gate = core::Gate::create();
  return std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry(std::move(gate)));
}

std::optional<ConnectionRegistry::Membership> ConnectionRegistry::join(
    const asio::any_io_executor& executor) {
  auto holder = gate_->try_enter();
  if (!holder) return std::nullopt;
  auto live = std::make_shared<Live>(executor);
  std::uint64_t key;
  bool stopping;
  {
    core::LockGuard g(m_);
    key = ++last_key_;
    stopping = stopping_;
    live_.emplace(key, live);
  }
  if (stopping) stop_on_loop(live);
  return Membership(shared_from_this(), std::move(live), key, std::move(*holder));
}

void ConnectionRegistry::stop_reading_all() {
  std::vector<std::shared_ptr<Live>> live;
  {
    core::LockGuard g(m_);
    stopping_ = true;
    live.reserve(live_.size());
    for (const auto& [key, connection] : live_) live.push_back(connection);
  }
  for (const auto& connection : live) stop_on_loop(connection);
}

void ConnectionRegistry::stop_on_loop(const std::shared_ptr<Live>& live) {
  asio::post(live->executor, [live] {
    live->stop = true;
    if (live->stream) {
      live->stream->stop_reading();
    } else {
      live->before_attach.emit(asio::cancellation_type::terminal);
    }
  });
}

void ConnectionRegistry::remove(std::uint64_t key) {
  core::LockGuard g(m_);
  live_.erase(key);
}

void ConnectionRegistry::Membership::attach(core::ByteStream& stream) {
  live_->stream = &stream;
  if (live_->stop) stream.stop_reading();
}

core::MemoryBudget::Evictor ConnectionRegistry::Membership::evictor(
    std::string peer, std::string_view log_target, core::ByteStream& stream) const {
  return [live = live_, peer = std::move(peer), log_target,
          shutdown = stream.remote_shutdown()](const core::MemoryBudget::Eviction& eviction) {
    if (eviction.input > 0) {
      core::log_target(log_target)
          .warn(
              "closing the connection of {}: it leaves {} bytes of answers unread while it "
              "holds {} bytes of input that other messages wait for",
              peer, eviction.unwritten, eviction.input);
    } else {
      core::log_target(log_target)
          .warn(
              "closing the connection of {}: it leaves {} bytes of answers unread while "
              "unwritten answers hold more than half the memory budget",
              peer, eviction.unwritten);
    }
    // At once, from whatever thread evicts: the client sees the end now, and
    // the connection's loop, which may be busy with other connections' work,
    // finds its reads and writes ended when it comes to them.
    if (shutdown) shutdown->shut_down();
    asio::post(live->executor, [live] {
      if (live->stream != nullptr) live->stream->close();
    });
  };
}

asio::cancellation_slot ConnectionRegistry::Membership::stop_slot() {
  return live_->before_attach.slot();
}

ConnectionRegistry::Membership::~Membership() {
  if (!live_) return;  // moved from
  // Written only when attached: a membership that never was may end off the
  // connection's loop (a connection refused after admission).
  if (live_->stream) live_->stream = nullptr;
  registry_->remove(key_);
}

}  // namespace kelvarn::api::net
