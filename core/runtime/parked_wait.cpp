#include "core/runtime/parked_wait.hpp"


namespace kelvarn::core {

asio::execution_context::id ParkedWaits::id;

ParkedWaits::ParkedWaits(asio::execution_context& context)
    : asio::execution_context::service(context) {}

void ParkedWait::park(asio::execution_context& context) {
  registry_ = &asio::use_service<ParkedWaits>(context);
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
