#pragma once
// Shared set-up of the core benchmarks: a ledger service holding one spine
// grown to a given height, and a driver for its coroutine steps.

#include <cstdint>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/service/kelvarn_service.hpp"

namespace kelvarn::bench {

// Runs a coroutine to completion on a reused io_context.
class Driver {
 public:
  template <class T>
  T run(asio::awaitable<T> task) {
    T out{};
    asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> { out = co_await std::move(task); },
                   asio::detached);
    ctx_.run();
    ctx_.restart();
    return out;
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(ctx_, std::move(task), asio::detached);
    ctx_.run();
    ctx_.restart();
  }

 private:
  asio::io_context ctx_;
};

// A small entry type with no payload, as most appends carry.
inline core::EntryType small_entry_type(const core::Uuid& spine, std::uint64_t i) {
  return core::EntryType::SliceOperation{spine, "op-" + std::to_string(i)};
}

// Appends one entry through the service steps, as "entry.append" does.
inline asio::awaitable<void> append_one(core::KelvarnService& svc, core::Uuid id, std::uint64_t i) {
  core::EntryType type = small_entry_type(id, i);
  auto entry = co_await svc.build_entry(id, std::move(type));
  auto hash = co_await svc.append_entry(id, std::move(*entry));
  if (!hash) throw std::runtime_error(hash.error().to_string());
}

// A service with one spine of the given height.
inline std::pair<std::unique_ptr<core::KelvarnService>, core::Uuid> grown_spine(Driver& d,
                                                                               std::uint64_t height) {
  auto svc = std::make_unique<core::KelvarnService>();
  core::Did owner("did:bench:owner");
  auto id = *d.run(svc->create_spine(std::move(owner), std::nullopt));
  d.run([&]() -> asio::awaitable<void> {
    for (std::uint64_t i = 1; i < height; ++i) co_await append_one(*svc, id, i);
  }());
  return {std::move(svc), id};
}

}  // namespace kelvarn::bench
