#include "core/runtime/parked_wait.hpp"

#include <atomic>
#include <cstdint>

namespace kelvarn::core {
namespace {

// Counts the registries destroyed. A context may be created at the address
// of one destroyed before (tests do so), so a remembered registry is used
// only while no registry has been destroyed since it was looked up.
std::atomic<std::uint64_t> destroyed_registries{0};

struct LastRegistry {
  const asio::execution_context* context = nullptr;
  ParkedWaits* registry = nullptr;
  std::uint64_t destroyed = 0;
};
thread_local LastRegistry last_registry;

}  // namespace

asio::execution_context::id ParkedWaits::id;

ParkedWaits::ParkedWaits(asio::execution_context& context)
    : asio::execution_context::service(context) {}

ParkedWaits::~ParkedWaits() {
  destroyed_registries.fetch_add(1, std::memory_order_release);
}

ParkedWaits& ParkedWaits::of(asio::execution_context& context) {
  // Read before the lookup: a registry destroyed after it makes the
  // remembered one stale.
  const std::uint64_t destroyed = destroyed_registries.load(std::memory_order_acquire);
  LastRegistry& last = last_registry;
  if (last.context == &context && last.destroyed == destroyed) return *last.registry;
  ParkedWaits& registry = asio::use_service<ParkedWaits>(context);
  last = LastRegistry{&context, &registry, destroyed};
  return registry;
}

void ParkedWait::park(asio::execution_context& context) {
  registry_ = &ParkedWaits::of(context);
  registry_->add(*this);
}

bool ParkedWait::leave() {
  return registry_ != nullptr && registry_->remove(*this);
}

void ParkedWaits::add(ParkedWait& w) {
  LockGuard g(m_);
  w.prev_ = nullptr;
  w.next_ = head_;
  if (head_) head_->prev_ = &w;
  head_ = &w;
  w.registered_ = true;
}

bool ParkedWaits::remove(ParkedWait& w) {
  LockGuard g(m_);
  if (!w.registered_) return false;
  (w.prev_ ? w.prev_->next_ : head_) = w.next_;
  if (w.next_) w.next_->prev_ = w.prev_;
  w.registered_ = false;
  return true;
}

void ParkedWaits::shutdown() {
  // Called when nothing runs the context any more (and again when it is
  // destroyed). Abandoning a wait can only post work, never park another.
  for (;;) {
    ParkedWait* w = nullptr;
    {
      LockGuard g(m_);
      w = head_;
      if (!w) return;
      head_ = w->next_;
      if (head_) head_->prev_ = nullptr;
      w->registered_ = false;
    }
    w->abandon();
  }
}

}  // namespace kelvarn::core
