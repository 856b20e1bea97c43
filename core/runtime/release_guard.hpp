#pragma once
// Holds one acquisition of a primitive (a lock mode, a permit) and gives it
// back through `Release` when destroyed.

#include <utility>

namespace kelvarn::core {

template <class Owner, void (Owner::*Release)()>
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  explicit ReleaseGuard(Owner* owner) : owner_(owner) {}
  ReleaseGuard(ReleaseGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  ReleaseGuard& operator=(ReleaseGuard&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
  }
  ~ReleaseGuard() { release(); }
  void release() {
    if (owner_) (std::exchange(owner_, nullptr)->*Release)();
  }
  bool owns() const { return owner_ != nullptr; }

 private:
  Owner* owner_ = nullptr;
};

}  // namespace kelvarn::core
