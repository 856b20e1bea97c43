/*
 * Counts holders under a mutex: try_enter adds one and hands out a Holder that keeps the gate
 * alive, and a Holder's destruction or reassignment calls left(); whichever of close() or the last
 * left() finds it closed and empty sets the signal wait_empty awaits.
 */
#include "core/runtime/gate.hpp"

namespace kelvarn::core {

Gate::Holder& Gate::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    leave();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

void Gate::Holder::leave() {
  // Moving gate_ out empties it, so a moved-from or already-left Holder calls left() only once.
  if (auto gate = std::move(gate_)) gate->left();
}

std::optional<Gate::Holder> Gate::try_enter() {
  LockGuard g(m_);
  if (closed_) return std::nullopt;
  ++inside_;
  return Holder(shared_from_this());
}

void Gate::close() {
  bool empty;
  {
    LockGuard g(m_);
    closed_ = true;
    empty = inside_ == 0;
  }
  if (empty) emptied_.set();
}

std::size_t Gate::count() const {
  LockGuard g(m_);
  return inside_;
}

void Gate::left() {
  bool emptied;
  {
    LockGuard g(m_);
    emptied = --inside_ == 0 && closed_;
  }
  if (emptied) emptied_.set();
}

asio::awaitable<bool> Gate::wait_empty() {
  return emptied_.wait();
}

}  // namespace kelvarn::core
